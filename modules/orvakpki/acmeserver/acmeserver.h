// The ACME server handler (`http.handlers.acme_server`): serves RFC 8555
// under its path prefix for one of the pki app's authorities, with the
// protocol's state in a database shared per authority, and passes every
// other request on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/usagepool.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakpki/acmeserver/protocol.h"
#include "modules/orvakpki/acmeserver/validation.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakpki {
class Authority;
}

namespace orvak::modules::orvakpki::acmeserver {

inline constexpr std::chrono::hours kDefaultLifetime{12};
// The bounds the provisioner holds issued certificates to.
inline constexpr std::chrono::minutes kMinLifetime{5};
inline constexpr std::chrono::hours kMaxLifetime{365 * 24};
inline constexpr std::string_view kDefaultPathPrefix = "/acme/";

// A challenge name: read trimmed and lower-cased.
struct ACMEChallenge {
  std::string name;
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const;
  bool operator==(const ACMEChallenge&) const = default;
};

struct RuleSet {
  std::vector<std::string> domains;
  std::vector<std::string> ip_ranges;
  static const json::Record<RuleSet>& JsonFields();
};

struct Policy {
  std::optional<RuleSet> allow;
  std::optional<RuleSet> deny;
  bool allow_wildcard_names = false;
  static const json::Record<Policy>& JsonFields();
};

// The name policy orders are held to; built from a Policy.
struct NamePolicy {
  std::optional<RuleSet> allowed;
  std::optional<RuleSet> denied;
  bool allow_wildcard_names = false;

  bool Allows(const bexor::acme::Identifier& id, bool wildcard) const;
};

// None when neither rule set has a rule and wildcards are not allowed.
std::optional<NamePolicy> normalizeRules(const std::optional<Policy>& policy);

// The `ca` id as the key of its database: trimmed, lower-cased, and only
// word characters and those from '.' to '_' kept.
std::string databaseKey(std::string_view ca);

// Shared by every handler of the process, keyed by databaseKey.
UsagePool& DatabasePool();

class Handler final : public Module,
                      public JSONModule<Handler>,
                      public Provisioner,
                      public CleanerUpper,
                      public orvakhttp::MiddlewareHandler {
 public:
  std::string ca;
  Duration lifetime;
  std::string host;
  std::string path_prefix;
  bool sign_with_root = false;
  std::vector<std::string> resolvers;
  std::vector<ACMEChallenge> challenges;
  std::optional<Policy> policy;
  static const json::Record<Handler>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Cleanup() override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;

  const ValidationClient& validationClient() const { return client_; }
  const std::shared_ptr<Server>& server() const { return server_; }

  // What is using the database: requests and validations under way.
  struct Users;

 private:
  Result<std::shared_ptr<DB>> openDatabase();

  Logger logger_;
  WeakContext ctx_;
  bool db_held_ = false;
  // The validation bounds of the authority's database, shared by every
  // handler and configuration that uses it.
  std::shared_ptr<ValidationLimiter> validations_;
  std::shared_ptr<Authority> authority_;
  ValidationClient client_;
  std::shared_ptr<Server> server_;
  std::string link_prefix_;  // path_prefix without its outer "/"
  std::shared_ptr<Users> users_;
};

void Register();

}  // namespace orvak::modules::orvakpki::acmeserver
