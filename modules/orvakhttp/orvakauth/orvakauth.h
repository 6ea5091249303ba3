// Authentication: the `authentication` handler, which lets a request go on
// only when one of its providers accepts it, and the HTTP basic provider
// (`http_basic`) with its accounts of bcrypt or argon2id hashes.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/orvakauth/hashes.h"
#include "platform/json/fields.h"

namespace orvak::async {
class Random;
}

namespace orvak::modules::orvakhttp::orvakauth {

// Who a provider authenticated.
struct User {
  std::string ID;
  std::map<std::string, std::string> Metadata;
};

struct AuthResult {
  User user;
  bool authenticated = false;
  orvak::Error err;
};

// The interface of namespace http.authentication.providers. A provider may
// set response headers, such as a login challenge.
class Authenticator {
 public:
  static constexpr std::string_view kInterfaceName = "an authentication provider";
  virtual ~Authenticator() = default;
  virtual Task<AuthResult> Authenticate(http::ResponseWriter& w, http::Request& r) = 0;
};

// Module http.handlers.authentication.
class Authentication final : public Module,
                             public JSONModule<Authentication>,
                             public Provisioner,
                             public MiddlewareHandler {
 public:
  json::ModuleMap ProvidersRaw;
  static const json::Record<Authentication>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

  // The loaded providers, by name.
  std::map<std::string, std::shared_ptr<Authenticator>> Providers;

 private:
  Logger logger;
};

struct Account {
  std::string Username;
  std::string Password;
  static const json::Record<Account>& JsonFields();

  std::string password;  // the decoded hash that is compared
};

// Comparison results by stored hash and offered password; at most
// kMaxEntries. Lookups share the lock; concurrent misses for one key wait
// for one comparison (they run on the hashing threads, never on an I/O
// worker).
class Cache {
 public:
  static constexpr size_t kMaxEntries = 1000;
  static const json::Record<Cache>& JsonFields();

  // The cached result, if any.
  std::optional<bool> Lookup(const std::string& key) const;
  // Runs `compute` for `key` unless another caller already does, in which
  // case its result (and error) is shared. Successful results are stored.
  Result<bool> Do(const std::string& key, const std::function<Result<bool>()>& compute);
  // Stores a result, first making room when the table is full.
  void Store(const std::string& key, bool value);
  size_t Size() const;

  // Removes a tenth of the entries (at least one) plus one, each drawn at
  // random; the write lock is held.
  void makeRoom();
  async::Random* random = nullptr;  // null: the system source

 private:
  struct Call {
    bool done = false;
    Result<bool> result{false};
  };
  mutable std::shared_mutex mu;
  std::map<std::string, bool> cache;
  // The single-flight group.
  std::mutex g_mu;
  std::condition_variable g_cv;
  std::map<std::string, std::shared_ptr<Call>> g;
};

// Module http.authentication.providers.http_basic.
class HTTPBasicAuth final : public Module, public JSONModule<HTTPBasicAuth>, public Provisioner, public Authenticator {
 public:
  json::RawMessage HashRaw;
  std::vector<Account> AccountList;
  std::string Realm;
  std::shared_ptr<Cache> HashCache;
  static const json::Record<HTTPBasicAuth>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<AuthResult> Authenticate(http::ResponseWriter& w, http::Request& r) override;

  // Filled by Provision.
  std::map<std::string, Account, std::less<>> Accounts;
  std::shared_ptr<Module> hashModule;
  const Comparer* Hash = nullptr;
  std::string fakePassword;

  // Compares on the calling thread, through the cache when there is one.
  Result<bool> correctPassword(const Account& account, std::string_view plaintext);

 private:
  AuthResult promptForCredentials(http::ResponseWriter& w, orvak::Error err) const;
};

// The user name and password of a Basic Authorization header; none when the
// header is missing, of another scheme or malformed.
std::optional<std::pair<std::string, std::string>> BasicAuth(const http::Request& r);

// Registers the modules (handler, provider and hashes) and the basic_auth
// and basicauth directives.
void Register();

}  // namespace orvak::modules::orvakhttp::orvakauth
