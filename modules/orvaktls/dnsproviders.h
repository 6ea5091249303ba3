// DNS provider plug-ins: modules of the "dns.providers" namespace that change
// the records of a zone at a DNS host. None ships with the system; a build
// adds them. A provider implements the record interfaces of ranlow it can
// serve, and each user takes the ones it needs.
#pragma once

#include <memory>

#include "core/modules.h"
#include "platform/base/error.h"
#include "ranlow/providers.h"
#include "tolvane/dns01.h"

namespace orvak::modules::orvaktls {

inline constexpr char kDNSProvidersNamespace[] = "dns.providers";

// The four record interfaces of a provider, each null when it lacks it.
struct DNSRecordManager {
  ranlow::RecordGetter* getter = nullptr;
  ranlow::RecordSetter* setter = nullptr;
  ranlow::RecordAppender* appender = nullptr;
  ranlow::RecordDeleter* deleter = nullptr;
};

// The interfaces of `mod`; with `all`, an error unless it has all four.
Result<DNSRecordManager> RecordManagerOf(const Module& mod, bool all);

// What the DNS challenge and CNAME validation use: appending and deleting.
// The result keeps `mod` alive.
Result<std::shared_ptr<tolvane::DNSProvider>> DNSChallengeProvider(std::shared_ptr<Module> mod);

}  // namespace orvak::modules::orvaktls
