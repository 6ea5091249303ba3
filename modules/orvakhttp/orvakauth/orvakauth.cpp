/*
 * Decides whether a request may go on. The handler asks its providers one by one, stops at the
 * first that accepts, and answers 401 when none does. The basic provider parses the header, picks
 * the stored hash or a decoy, looks in the optional cache, and otherwise sends the comparison to a
 * separate thread pool, where the cache joins equal comparisons into one. Provision must have run
 * before any request: it loads the hash module, fills the account table and makes the decoy.
 * Requests then only read those, while the cache guards its own changing state with two locks.
 */
#include "modules/orvakhttp/orvakauth/orvakauth.h"

#include <algorithm>
#include <thread>

#include "core/replacer.h"
#include "modules/orvakhttp/vars.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/random.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp::orvakauth {

namespace {

// Hash comparisons are CPU work: a pool the size of the machine keeps a
// flood of logins from taking the threads that file I/O waits on.
async::BlockingPool& HashThreads() {
  // Made on first use and never deleted, so no destructor runs at exit under threads that still
  // use it. hardware_concurrency() may return 0 when the count is unknown; the pool then gets 2
  // threads.
  static auto* pool = new async::BlockingPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: with a signed char, one of 0x80 or more would shift to a negative
  // index. '$' (0x24) becomes "24".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Built per request: the stored hash in hex, then the offered password.
std::string cacheKey(const Account& account, std::string_view plaintext) {
  // The user name is left out because the result depends on hash and password alone; accounts with
  // the same stored hash share entries.
  std::string key = HexLower(account.password);
  key.append(plaintext);
  return key;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> BasicAuth(const http::Request& r) {
  const std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !EqualFoldASCII(auth.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  Result<std::string> decoded = Base64StdDecode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain colons: "alice:a:b" gives "alice" and
  // "a:b".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// ---- Authentication ----

const json::Record<Authentication>& Authentication::JsonFields() {
  static const json::Record<Authentication> r{
      json::Field("providers", &Authentication::ProvidersRaw, json::kOmitEmpty,
                  "namespace=http.authentication.providers"),
  };
  return r;
}

ModuleInfo Authentication::OrvakModule() const {
  return {"http.handlers.authentication", [] { return std::make_unique<Authentication>(); }};
}

orvak::Error Authentication::Provision(Context& ctx) {
  logger = ctx.Logger(this);
  auto mods = ctx.LoadModuleAs<Authenticator>(*this, &Authentication::ProvidersRaw);
  if (!mods) return Wrapf(mods.error(), "loading authentication providers: {}", mods.error());
  Providers = std::move(*mods);
  return {};
}

// Providers are asked in the order of their names, since the map is sorted. With no providers the
// loop does not run, the default result stands, and the answer is 401.
Task<orvak::Error> Authentication::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  AuthResult result;
  for (const auto& [name, provider] : Providers) {
    result = co_await provider->Authenticate(w, r);
    if (result.err) {
      logger.Error("auth provider returned error",
                   {orvak::String("provider", name), orvak::String("error", result.err.message())});
      if (repl) repl->Set("http.auth." + name + ".error", result.err.message());
      continue;
    }
    if (result.authenticated) break;
  }
  if (!result.authenticated) co_return StatusError(401, Errorf("not authenticated"));
  if (repl) {
    // Set before the next handler runs, so that it can already read the placeholders.
    repl->Set("http.auth.user.id", result.user.ID);
    for (const auto& [k, v] : result.user.Metadata) repl->Set("http.auth.user." + k, v);
  }
  co_return co_await next.ServeHTTP(w, r);
}

// ---- the cache ----

const json::Record<Cache>& Cache::JsonFields() {
  // There are no settings: the mere presence of the object in the config turns caching on.
  static const json::Record<Cache> r{};
  return r;
}

// No value means "not known yet", which callers must keep apart from false, a remembered mismatch.
std::optional<bool> Cache::Lookup(const std::string& key) const {
  std::shared_lock lock(mu);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

size_t Cache::Size() const {
  std::shared_lock lock(mu);
  return cache.size();
}

void Cache::Store(const std::string& key, bool value) {
  std::unique_lock lock(mu);
  // Making room before the insert keeps the table within kMaxEntries.
  if (cache.size() >= kMaxEntries) makeRoom();
  cache[key] = value;
}

void Cache::makeRoom() {
  async::Random& rnd = random ? *random : async::SystemRandom();
  const size_t n = std::max<size_t>(1, cache.size() / 10);
  // The bound is inclusive, so n + 1 entries go: at 1000 entries n is 100, 101 are erased, and the
  // caller's insert makes it 900. The size is read anew for each draw because it shrinks.
  for (size_t i = 0; i <= n && !cache.empty(); ++i) {
    cache.erase(std::next(cache.begin(), static_cast<ptrdiff_t>(rnd.Below(cache.size()))));
  }
}

// The first caller for a key registers a Call and computes; later ones wait on that Call. The
// computation runs without g_mu, so other keys are not held up by it.
Result<bool> Cache::Do(const std::string& key, const std::function<Result<bool>()>& compute) {
  std::shared_ptr<Call> call;
  {
    std::unique_lock lock(g_mu);
    if (auto it = g.find(key); it != g.end()) {
      call = it->second;
      // One condition variable serves all keys, so a wakeup may belong to another call; the
      // predicate sends such waiters back to sleep.
      g_cv.wait(lock, [&] { return call->done; });
      return call->result;
    }
    call = std::make_shared<Call>();
    g[key] = call;
  }
  Result<bool> result = compute();
  // Stored before the waiters are released, so that a caller that comes
  // after them finds it in the table.
  if (result) Store(key, *result);
  {
    std::lock_guard lock(g_mu);
    call->result = result;
    call->done = true;
    // Waiters hold their own shared_ptr to the Call, so they can still read the result after it
    // leaves the map.
    g.erase(key);
  }
  g_cv.notify_all();
  return result;
}

// ---- HTTPBasicAuth ----

const json::Record<Account>& Account::JsonFields() {
  static const json::Record<Account> r{
      json::Field("username", &Account::Username, json::kOmitEmpty),
      json::Field("password", &Account::Password, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HTTPBasicAuth>& HTTPBasicAuth::JsonFields() {
  // inline_key means that the module's name is read from the "algorithm" member of the hash object
  // itself.
  static const json::Record<HTTPBasicAuth> r{
      json::Field("hash", &HTTPBasicAuth::HashRaw, json::kOmitEmpty,
                  "namespace=http.authentication.hashes inline_key=algorithm"),
      json::Field("accounts", &HTTPBasicAuth::AccountList, json::kOmitEmpty),
      json::Field("realm", &HTTPBasicAuth::Realm, json::kOmitEmpty),
      json::Field("hash_cache", &HTTPBasicAuth::HashCache, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo HTTPBasicAuth::OrvakModule() const {
  return {"http.authentication.providers.http_basic", [] { return std::make_unique<HTTPBasicAuth>(); }};
}

orvak::Error HTTPBasicAuth::Provision(Context& ctx) {
  // No hash named means bcrypt; the decoded config stays as it was given.
  auto mod = HashRaw.empty() ? ctx.LoadModuleByID("http.authentication.hashes.bcrypt", "{}")
                             : ctx.LoadModule(*this, &HTTPBasicAuth::HashRaw);
  if (!mod) return Wrapf(mod.error(), "loading password hasher module: {}", mod.error());
  hashModule = std::move(*mod);
  // Points into hashModule, which owns the object and must live as long as this pointer is used.
  Hash = dynamic_cast<const Comparer*>(hashModule.get());
  if (!Hash) return Errorf("hash is required");
  if (const auto* hasher = dynamic_cast<const Hasher*>(hashModule.get())) fakePassword = hasher->FakeHash();

  std::shared_ptr<Replacer> repl = NewReplacer();
  std::string firstUser;
  for (size_t i = 0; i < AccountList.size(); ++i) {
    Account& acct = AccountList[i];
    // Placeholders are expanded before the checks, so one that expands to nothing is refused below
    // and duplicates are found by their final names.
    acct.Username = repl->ReplaceAll(acct.Username, "");
    acct.Password = repl->ReplaceAll(acct.Password, "");
    if (acct.Username.empty() || acct.Password.empty()) {
      return Errorf("account {}: username and password are required", i);
    }
    if (Accounts.contains(acct.Username)) return Errorf("account {}: username is not unique: {}", i, acct.Username);
    // '$' is not in the base64 alphabet, so a leading one marks a hash written out as it is.
    if (acct.Password.starts_with('$')) {
      acct.password = acct.Password;
    } else {
      Result<std::string> decoded = Base64StdDecode(acct.Password);
      if (!decoded) return Wrapf(decoded.error(), "base64-decoding password: {}", decoded.error());
      acct.password = std::move(*decoded);
    }
    // Copied because the account is moved into the map below. firstUser keeps the configured
    // order, which the sorted map loses.
    std::string name = acct.Username;
    if (i == 0) firstUser = name;
    Accounts.emplace(std::move(name), std::move(acct));
  }
  // The decoy costs what the first account costs.
  const auto* decoys = dynamic_cast<const DecoyMaker*>(hashModule.get());
  if (decoys && !fakePassword.empty() && !Accounts.empty()) {
    Result<std::string> decoy = decoys->DecoyLike(Accounts.at(firstUser).password);
    if (!decoy) return Wrapf(decoy.error(), "making the decoy hash: {}", decoy.error());
    fakePassword = std::move(*decoy);
  }
  AccountList.clear();
  // The decoded object serves as a switch only; a new, empty cache takes its place.
  if (HashCache) HashCache = std::make_shared<Cache>();
  return {};
}

Result<bool> HTTPBasicAuth::correctPassword(const Account& account, std::string_view plaintext) {
  auto compare = [&] { return Hash->Compare(account.password, plaintext); };
  if (!HashCache) return compare();
  const std::string key = cacheKey(account, plaintext);
  // Authenticate has looked already, but another request may have stored the result while this one
  // waited for a hashing thread.
  if (std::optional<bool> hit = HashCache->Lookup(key)) return *hit;
  return HashCache->Do(key, compare);
}

// Adds the challenge header only; the 401 itself comes from ServeHTTP, once all providers have
// been asked.
AuthResult HTTPBasicAuth::promptForCredentials(http::ResponseWriter& w, orvak::Error err) const {
  w.Header().Set("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", Realm.empty() ? "restricted" : Realm));
  return AuthResult{.user = {}, .authenticated = false, .err = std::move(err)};
}

Task<AuthResult> HTTPBasicAuth::Authenticate(http::ResponseWriter& w, http::Request& r) {
  auto creds = BasicAuth(r);
  if (!creds) co_return promptForCredentials(w, {});
  auto [username, plaintext] = std::move(*creds);

  // An unknown user is compared against the decoy, so that it costs the
  // same work as a known one; the result is never used.
  auto it = Accounts.find(username);
  const bool known = it != Accounts.end();
  Account decoy;
  if (!known) decoy.password = fakePassword;
  // Refers to the map's entry or to the local decoy. Both outlive the co_await below, so the
  // lambda may capture by reference.
  const Account& account = known ? it->second : decoy;

  // A cached result needs no trip to the hashing threads.
  std::optional<bool> hit;
  if (HashCache) hit = HashCache->Lookup(cacheKey(account, plaintext));
  Result<bool> same{false};
  // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
  if (hit) {
    same = *hit;
  } else {
    same = co_await HashThreads().Run([&] { return correctPassword(account, plaintext); });
  }
  // The test of known stands apart from the comparison: even a match against the decoy lets no
  // unknown user in. same is tested for an error before its value is read.
  if (!same || !*same || !known) {
    orvak::Error err;
    // A plain mismatch leaves err empty; only an unusable hash sets it, and ServeHTTP then logs
    // it. The client gets the same answer in both cases.
    if (!same) err = same.error();
    co_return promptForCredentials(w, std::move(err));
  }
  co_return AuthResult{.user = User{.ID = std::move(username), .Metadata = {}}, .authenticated = true, .err = {}};
}

}  // namespace orvak::modules::orvakhttp::orvakauth
