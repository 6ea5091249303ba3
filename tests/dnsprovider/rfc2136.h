// A DNS provider for tests only: it changes a zone on a DNS server by
// dynamic updates (RFC 2136) signed with a TSIG key, which a loopback Knot
// server accepts. It is linked into test binaries and the test executable,
// never into orvak.
#pragma once

#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "platform/dns/message.h"
#include "platform/json/fields.h"
#include "ranlow/providers.h"

namespace orvak::tests::dnsprovider {

class RFC2136Provider : public Module,
                        public JSONModule<RFC2136Provider>,
                        public Provisioner,
                        public ranlow::RecordGetter,
                        public ranlow::RecordSetter,
                        public ranlow::RecordAppender,
                        public ranlow::RecordDeleter {
 public:
  std::string server;         // host:port of the primary
  std::string key_name;       // TSIG key name
  std::string key_algorithm;  // "hmac-sha256" (the default)
  std::string key;            // base64 secret; never logged
  static const json::Record<RFC2136Provider>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;

  // By zone transfer (AXFR over TCP, signed like the updates).
  Result<std::vector<ranlow::Record>> GetRecords(const async::Context& ctx, std::string_view zone) override;
  // Replaces each record's set of its name and type.
  Result<std::vector<ranlow::Record>> SetRecords(const async::Context& ctx, std::string_view zone,
                                                 const std::vector<ranlow::Record>& records) override;
  Result<std::vector<ranlow::Record>> AppendRecords(const async::Context& ctx, std::string_view zone,
                                                    const std::vector<ranlow::Record>& records) override;
  Result<std::vector<ranlow::Record>> DeleteRecords(const async::Context& ctx, std::string_view zone,
                                                    const std::vector<ranlow::Record>& records) override;

 private:
  enum class Op { kAdd, kDelete, kReplace };
  Error update(const async::Context& ctx, std::string_view zone, const std::vector<ranlow::Record>& records,
               Op op) const;
  // Adds the TSIG record when a key is configured.
  Error sign(dns::Message& m) const;
  std::string secret_;
};

// Registers dns.providers.rfc2136.
void Register();

}  // namespace orvak::tests::dnsprovider
