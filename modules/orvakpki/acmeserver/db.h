// The ACME server's database: one SQLite file holding nonces and the
// accounts, orders, authorizations and certificates as JSON rows. One
// object per open file, shared by every handler of that authority.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct sqlite3;

namespace orvak::modules::orvakpki::acmeserver {

// The tables of stored resources.
enum class Table { kAccounts, kOrders, kAuthzs, kCerts };

class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Serialises the read-modify-write steps of requests over every handler
  // that shares this file. Every operation below runs with it held; after
  // Close they fail with "database is closed".
  std::mutex& mu() { return mu_; }

  // Stores a fresh nonce issued to `client` (its address). Expired nonces
  // are dropped every kNoncePruneIntervalSeconds, and a client holding
  // kMaxNoncesPerClient loses its oldest to the new one.
  Error AddNonce(std::string_view nonce, std::string_view client, int64_t now_unix);
  // How many live nonces `client` holds.
  Result<int64_t> NonceCount(std::string_view client);
  // Whether the nonce was there; it is gone afterwards, so it is used once.
  Result<bool> UseNonce(std::string_view nonce, int64_t now_unix);

  // Inserts or replaces a row. `lookup` is the account's key thumbprint
  // for accounts, otherwise the owning account's ID.
  Error Put(Table t, std::string_view id, std::string_view lookup, std::string_view data);
  Result<std::optional<std::string>> Get(Table t, std::string_view id);
  // Accounts by thumbprint: the row's ID, or nothing.
  Result<std::optional<std::string>> FindByLookup(Table t, std::string_view lookup);
  // IDs of the rows whose lookup is `lookup`, oldest first.
  Result<std::vector<std::string>> ListByLookup(Table t, std::string_view lookup);

  // Waits for the operation in progress, if any.
  Error Close();

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  Error Exec(const char* sql);
  sqlite3* db_;
  std::mutex mu_;
  int64_t next_prune_unix_ = 0;  // guarded by mu_
};

// Nonces live this long.
inline constexpr int64_t kNonceLifetimeSeconds = 3600;
// Expired nonces are swept at most this often, not on every request.
inline constexpr int64_t kNoncePruneIntervalSeconds = 60;
// Live nonces one client may hold: anyone may ask for nonces without an
// account, so without a bound a flood of them fills the table.
inline constexpr int64_t kMaxNoncesPerClient = 256;

}  // namespace orvak::modules::orvakpki::acmeserver
