// Owner names relative to a zone and back, as DNS providers and their
// callers exchange them.
#pragma once

#include <string>
#include <string_view>

namespace orvak::ranlow {

// `fqdn` without the zone's text at its end. The zone matches as a plain
// text suffix, not at a label boundary, so "foo-example.com." in zone
// "example.com." gives "foo-". The zone itself gives "@".
std::string RelativeName(std::string_view fqdn, std::string_view zone);

// `name` under `zone`: "@" or empty gives the zone, a name ending in a dot is
// already absolute, and an empty zone gives the name without outer dots.
std::string AbsoluteName(std::string_view name, std::string_view zone);

}  // namespace orvak::ranlow
