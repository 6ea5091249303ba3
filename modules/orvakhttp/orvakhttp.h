// The HTTP app and its module package.
#pragma once

namespace orvak::modules::orvakhttp {

// Registers the modules of this package: the http app, its handlers,
// matchers, IP range sources and listener wrappers. Safe to call more than
// once.
void Register();

}  // namespace orvak::modules::orvakhttp
