#include "modules/orvakpki/acmeserver/db.h"

#include <sqlite3.h>

#include <memory>

namespace orvak::modules::orvakpki::acmeserver {

namespace {

const char* TableName(Table t) {
  switch (t) {
    case Table::kAccounts: return "accounts";
    case Table::kOrders: return "orders";
    case Table::kAuthzs: return "authzs";
    case Table::kCerts: return "certs";
  }
  return "accounts";
}

// A prepared statement, finalized when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  void Bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  int Step() { return sqlite3_step(s_); }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  Error Err(std::string_view what) const { return Errorf("{}: {}", what, sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// A request that outlived its configuration finds the file closed.
Error ErrClosed() { return Errorf("database is closed"); }

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("opening database {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close(raw);
    return Fail(err);
  }
  std::unique_ptr<DB> db(new DB(raw));
  // Another process holding the file gets a moment before we give up.
  sqlite3_busy_timeout(raw, 5000);
  static const char* kSchema[] = {
      "PRAGMA journal_mode=WAL",
      "CREATE TABLE IF NOT EXISTS nonces(id TEXT PRIMARY KEY, created INTEGER NOT NULL, client TEXT NOT NULL "
      "DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY, lookup TEXT NOT NULL UNIQUE, data TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS orders(id TEXT PRIMARY KEY, lookup TEXT NOT NULL, data TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS authzs(id TEXT PRIMARY KEY, lookup TEXT NOT NULL, data TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS certs(id TEXT PRIMARY KEY, lookup TEXT NOT NULL, data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS orders_lookup ON orders(lookup)",
  };
  for (const char* sql : kSchema) {
    if (Error err = db->Exec(sql)) return Fail(Errorf("opening database {}: {}", path, err));
  }
  // A file from before nonces named their client gets the column first.
  bool has_client = false;
  {
    Stmt cols(raw, "PRAGMA table_info(nonces)");
    while (cols.ok() && cols.Step() == SQLITE_ROW) has_client = has_client || cols.Text(1) == "client";
  }
  if (!has_client) {
    if (Error err = db->Exec("ALTER TABLE nonces ADD COLUMN client TEXT NOT NULL DEFAULT ''")) {
      return Fail(Errorf("opening database {}: {}", path, err));
    }
  }
  // The sweep reads nonces by age, the per-client bound by client and age.
  static const char* kNonceIndexes[] = {
      "CREATE INDEX IF NOT EXISTS nonces_created ON nonces(created)",
      "CREATE INDEX IF NOT EXISTS nonces_client ON nonces(client, created)",
  };
  for (const char* sql : kNonceIndexes) {
    if (Error err = db->Exec(sql)) return Fail(Errorf("opening database {}: {}", path, err));
  }
  return db;
}

DB::~DB() { Close(); }

Error DB::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return {};
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Errorf("closing database: {}", sqlite3_errstr(rc));
  db_ = nullptr;
  return {};
}

Error DB::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Errorf("{}", msg ? msg : "unknown error");
    sqlite3_free(msg);
    return err;
  }
  return {};
}

Error DB::AddNonce(std::string_view nonce, std::string_view client, int64_t now_unix) {
  if (db_ == nullptr) return ErrClosed();
  if (now_unix >= next_prune_unix_) {
    Stmt prune(db_, "DELETE FROM nonces WHERE created < ?");
    if (!prune.ok()) return prune.Err("pruning nonces");
    prune.Bind(1, now_unix - kNonceLifetimeSeconds);
    if (prune.Step() != SQLITE_DONE) return prune.Err("pruning nonces");
    next_prune_unix_ = now_unix + kNoncePruneIntervalSeconds;
  }
  Stmt s(db_, "INSERT INTO nonces(id, created, client) VALUES(?, ?, ?)");
  if (!s.ok()) return s.Err("storing nonce");
  s.Bind(1, nonce);
  s.Bind(2, now_unix);
  s.Bind(3, client);
  if (s.Step() != SQLITE_DONE) return s.Err("storing nonce");
  auto held = NonceCount(client);
  if (!held) return held.error();
  if (*held > kMaxNoncesPerClient) {
    Stmt drop(db_,
              "DELETE FROM nonces WHERE rowid IN (SELECT rowid FROM nonces WHERE client = ? "
              "ORDER BY created, rowid LIMIT ?)");
    if (!drop.ok()) return drop.Err("bounding nonces");
    drop.Bind(1, client);
    drop.Bind(2, *held - kMaxNoncesPerClient);
    if (drop.Step() != SQLITE_DONE) return drop.Err("bounding nonces");
  }
  return {};
}

Result<int64_t> DB::NonceCount(std::string_view client) {
  if (db_ == nullptr) return Fail(ErrClosed());
  Stmt s(db_, "SELECT COUNT(*) FROM nonces WHERE client = ?");
  if (!s.ok()) return Fail(s.Err("counting nonces"));
  s.Bind(1, client);
  if (s.Step() != SQLITE_ROW) return Fail(s.Err("counting nonces"));
  return s.Int(0);
}

Result<bool> DB::UseNonce(std::string_view nonce, int64_t now_unix) {
  if (db_ == nullptr) return Fail(ErrClosed());
  Stmt s(db_, "DELETE FROM nonces WHERE id = ? AND created >= ?");
  if (!s.ok()) return Fail(s.Err("using nonce"));
  s.Bind(1, nonce);
  s.Bind(2, now_unix - kNonceLifetimeSeconds);
  if (s.Step() != SQLITE_DONE) return Fail(s.Err("using nonce"));
  return sqlite3_changes(db_) == 1;
}

Error DB::Put(Table t, std::string_view id, std::string_view lookup, std::string_view data) {
  if (db_ == nullptr) return ErrClosed();
  Stmt s(db_, fmt::format("INSERT OR REPLACE INTO {}(id, lookup, data) VALUES(?, ?, ?)", TableName(t)));
  if (!s.ok()) return s.Err("storing row");
  s.Bind(1, id);
  s.Bind(2, lookup);
  s.Bind(3, data);
  if (s.Step() != SQLITE_DONE) return s.Err("storing row");
  return {};
}

Result<std::optional<std::string>> DB::Get(Table t, std::string_view id) {
  if (db_ == nullptr) return Fail(ErrClosed());
  Stmt s(db_, fmt::format("SELECT data FROM {} WHERE id = ?", TableName(t)));
  if (!s.ok()) return Fail(s.Err("reading row"));
  s.Bind(1, id);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Text(0));
  if (rc != SQLITE_DONE) return Fail(s.Err("reading row"));
  return std::optional<std::string>();
}

Result<std::optional<std::string>> DB::FindByLookup(Table t, std::string_view lookup) {
  if (db_ == nullptr) return Fail(ErrClosed());
  Stmt s(db_, fmt::format("SELECT id FROM {} WHERE lookup = ?", TableName(t)));
  if (!s.ok()) return Fail(s.Err("reading row"));
  s.Bind(1, lookup);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Text(0));
  if (rc != SQLITE_DONE) return Fail(s.Err("reading row"));
  return std::optional<std::string>();
}

Result<std::vector<std::string>> DB::ListByLookup(Table t, std::string_view lookup) {
  if (db_ == nullptr) return Fail(ErrClosed());
  Stmt s(db_, fmt::format("SELECT id FROM {} WHERE lookup = ? ORDER BY rowid", TableName(t)));
  if (!s.ok()) return Fail(s.Err("listing rows"));
  s.Bind(1, lookup);
  std::vector<std::string> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(s.Text(0));
  if (rc != SQLITE_DONE) return Fail(s.Err("listing rows"));
  return out;
}

}  // namespace orvak::modules::orvakpki::acmeserver
