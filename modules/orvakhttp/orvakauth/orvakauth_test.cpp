/*
 * Tests password authentication from the hash strings up to whole requests. The first tests call
 * the hash modules directly. The AuthTest cases load the handler from JSON with a counting hash
 * module in place of a real one, send requests through it, and check the status, the challenge,
 * the placeholders and which hashes were compared. The remaining ones fill the result cache to its
 * limit and run the hash-password command over a pipe. The counting module keeps its records in
 * static members, so they must be cleared before each case that reads them.
 */
#include "modules/orvakhttp/orvakauth/orvakauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakauth/command.h"
#include "platform/async/random.h"
#include "platform/base/base64.h"

namespace orvak::modules::orvakhttp::orvakauth {
namespace {

using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "pw" hashed by htpasswd -nbB and by the argon2 command line.
constexpr std::string_view kHtpasswd2y = "$2y$05$OuR/XB./fVnw4VP34oLa7usFz5MnTqz7rpLwLCJ.foXK3YNegulJa";
constexpr std::string_view kArgon2CLI =
    "$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQxNmJ5dGVzIQ$5e89Uz8qscZVm0jwICmFsQAy/R5QfMRbgW9wvmNhCfw";

TEST(DecodeHashTest, ParsesAndRefuses) {
  // Errors are matched by prefix because the rest is the text of the wrapped cause. The limits are
  // tried just past their types: 256 for the 8-bit parallelism, 4294967296 (2^32) for the 32-bit
  // memory. The "t=1,m=1024" case shows that parameters go by position, not by name. The string
  // with its '$' moved from front to end still has five of them, so counting separators alone
  // would not refuse it.
  struct Case {
    std::string in;
    std::string error;  // prefix; empty: decodes
  } cases[] = {
      {std::string(kArgon2CLI), ""},
      {"$argon2id$v=19$1024,1,1$c29tZXNhbHQxNmJ5dGVzIQ$5e89Uz8qscZVm0jwICmFsQAy/R5QfMRbgW9wvmNhCfw", ""},
      {"$argon2id$19$m=1024,t=1,p=1$c29tZXNhbHQxNmJ5dGVzIQ$5e89", ""},
      {"$argon2id$v=19$t=1,m=1024,p=1$c29tZXNhbHQ$5e89", "invalid memory parameter: parsing \"t=1\""},
      {"$argon2id$v=16$m=1024,t=1,p=1$c29tZXNhbHQ$5e89", "incompatible version: 16"},
      {"$argon2id$v=x$m=1024,t=1,p=1$c29tZXNhbHQ$5e89", "invalid version: "},
      {"$argon2i$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$5e89", "unsupported variant: argon2i"},
      {"$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ=$5e89", "decode salt: "},
      {"$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$5e8=", "decode key: "},
      {"$argon2id$v=19$m=1024,t=1,p=256$c29tZXNhbHQ$5e89", "invalid parallelism parameter: parsing \"256\": value out"},
      {"$argon2id$v=19$m=4294967296,t=1,p=1$c29tZXNhbHQ$5e89", "invalid memory parameter: "},
      {"$argon2id$v=19$m=1024,t=-1,p=1$c29tZXNhbHQ$5e89", "invalid iterations parameter: "},
      {"$argon2id$v=19$m=1024,t=1$c29tZXNhbHQ$5e89", "invalid parameters"},
      {"argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$5e89$", "invalid hash format"},
      {"$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ", "invalid hash format"},
  };
  for (const Case& c : cases) {
    Result<DecodedHash> d = DecodeHash(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.in << ": " << d.error();
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_THAT(d.error().message(), StartsWith(c.error)) << c.in;
    }
  }
  Result<DecodedHash> d = DecodeHash(kArgon2CLI);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params.memory, 1024u);
  EXPECT_EQ(d->params.time, 1u);
  EXPECT_EQ(d->params.threads, 1u);
  EXPECT_EQ(d->params.salt, "somesalt16bytes!");
  // The string has no length parameter; keyLen comes from the size of the decoded key.
  EXPECT_EQ(d->params.keyLen, 32u);
  EXPECT_EQ(d->key.size(), 32u);
}

// Hashes of other tools, of our own Hash and the decoys: the right password
// matches, a wrong one is a plain mismatch, unusable hashes are errors.
TEST(HashTest, CompareAcrossTools) {
  BcryptHash bcrypt;
  // The lowest cost that bcrypt accepts. Each step up doubles the work, so this keeps the test
  // quick.
  bcrypt.cost = 4;
  Argon2idHash argon;
  argon.time = 1;
  argon.memory = 64;
  argon.threads = 1;
  argon.keyLen = 32;
  Result<std::string> ownBcrypt = bcrypt.Hash("pw");
  Result<std::string> ownArgon = argon.Hash("pw");
  ASSERT_TRUE(ownBcrypt && ownArgon);
  EXPECT_THAT(*ownBcrypt, StartsWith("$2a$04$"));
  // 7 characters of "$2a$04$", 22 of salt and 31 of hash.
  EXPECT_EQ(ownBcrypt->size(), 60u);
  EXPECT_THAT(*ownArgon, StartsWith("$argon2id$v=19$m=64,t=1,p=1$"));
  EXPECT_NE(*ownArgon, *argon.Hash("pw"));  // a new salt each time

  // The password with a NUL inside must not match "pw", which it would if it were read as a C
  // string. The damaged bcrypt hashes each break one thing: length, leading '$', version or cost.
  // The argon2id string with t=0 parses, so its error comes from the hashing step and carries the
  // "argon2id: " prefix.
  struct Case {
    const Comparer* cmp;
    std::string hash;
    std::string password;
    bool match;
    std::string error;  // substring; empty: no error
  } cases[] = {
      {&bcrypt, std::string(kHtpasswd2y), "pw", true, ""},
      {&bcrypt, std::string(kHtpasswd2y), "pW", false, ""},
      {&bcrypt, *ownBcrypt, "pw", true, ""},
      {&bcrypt, *ownBcrypt, std::string("pw\0extra", 8), false, ""},
      {&bcrypt, ownBcrypt->substr(0, 58), "pw", false, "too short"},
      {&bcrypt, "x" + ownBcrypt->substr(1), "pw", false, "does not begin with '$'"},
      {&bcrypt, "$3a" + ownBcrypt->substr(3), "pw", false, "unsupported hash version"},
      {&bcrypt, "$2a$03" + ownBcrypt->substr(6), "pw", false, "outside 4 to 31"},
      {&argon, std::string(kArgon2CLI), "pw", true, ""},
      {&argon, std::string(kArgon2CLI), "pw ", false, ""},
      {&argon, *ownArgon, "pw", true, ""},
      {&argon, "$argon2id$v=19$m=64,t=0,p=1$c29tZXNhbHQxNmJ5dGVzIQ$5e89Uz8qscZVm0jwICmFsQ", "pw", false, "argon2id: "},
      {&argon, "$argon2id$v=16$m=64,t=1,p=1$c29tZXNhbHQ$5e89", "pw", false, "incompatible version"},
  };
  for (const Case& c : cases) {
    Result<bool> got = c.cmp->Compare(c.hash, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.hash << ": " << got.error();
      // A mismatch arrives as a value of false, not as an error, so this is checked only once the
      // result is known to hold a value.
      EXPECT_EQ(*got, c.match) << c.hash << " / " << c.password;
    } else {
      ASSERT_FALSE(got) << c.hash;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.hash;
    }
  }
  // The decoys are valid hashes of the advertised strength.
  EXPECT_THAT(bcrypt.FakeHash(), StartsWith("$2a$14$"));
  // The fake hash ignores the module's settings: memory is 64 above, yet 47104 is expected here.
  Result<DecodedHash> fake = DecodeHash(argon.FakeHash());
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->params.memory, 47104u);
  EXPECT_EQ(fake->params.salt.size(), 16u);
  EXPECT_EQ(fake->key.size(), 32u);
  // Having a value shows that the fake hash is usable, so comparing against it does the full work
  // instead of failing early.
  Result<bool> vsFake = argon.Compare(argon.FakeHash(), "pw");
  ASSERT_TRUE(vsFake) << vsFake.error();
  EXPECT_FALSE(*vsFake);

  // bcrypt uses no more than 72 bytes of a password, so a longer one is refused rather than
  // silently cut.
  EXPECT_EQ(bcrypt.Hash(std::string(73, 'a')).error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(bcrypt.Hash(std::string(72, 'a')));
}

// A comparer that counts its calls and records the hashes it was given;
// "$yes" matches the password "right", "$broken" is an unusable hash.
class CountingHash final : public Module, public Comparer, public Hasher {
 public:
  ModuleInfo OrvakModule() const override {
    return {"http.authentication.hashes.counting", [] { return std::make_unique<CountingHash>(); }};
  }
  Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override {
    // Counted before the hash is looked at, so a comparison that ends in an error counts too.
    ++calls;
    {
      // Comparisons run on the hashing threads, several at a time, so the vector needs the lock.
      std::lock_guard lock(mu);
      seen.emplace_back(hashed);
    }
    if (hashed == "$broken") return Fail(Errorf("malformed hash"));
    // Keeps a comparison running long enough for concurrent logins to overlap, which the cache
    // test relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return hashed == "$yes" && plaintext == "right";
  }
  // Recognisable in `seen`, and never a match, since only "$yes" can match. This class makes no
  // decoys of its own, so Provision keeps this value.
  std::string FakeHash() const override { return "decoy"; }
  Result<std::string> Hash(std::string_view) const override { return std::string("yes"); }

  // Static because the module loader makes the instance, and the tests have no direct hold on it.
  static inline std::atomic<int> calls{0};
  static inline std::mutex mu;
  static inline std::vector<std::string> seen;
};

std::string Basic(std::string_view user, std::string_view pass) {
  return "Basic " + Base64Encode(std::string(user) + ":" + std::string(pass));
}

// What one request led to, gathered from the handler's error, the response header, the next
// handler and the placeholders.
struct Outcome {
  int status = 0;  // of the handler error, 0 when next ran
  std::string challenge;
  std::string user;
  int nextCalls = 0;
  std::string providerError;
};

// Sends one request through the handler; an empty `authorization` means that the header is not
// sent at all.
Outcome Serve(Authentication& auth, std::string_view authorization) {
  FakeWriter w;
  http::Request r = NewRequest("/");
  if (!authorization.empty()) r.header.Set("Authorization", authorization);
  testing::TestEnd end;
  orvak::Error err = RunTask(auth.ServeHTTP(w, r, end));
  Outcome o;
  if (err) {
    const HandlerError* he = AsHandlerError(err);
    // An error of another type becomes -1, so that it cannot pass for 0, the sign of success.
    o.status = he ? he->StatusCode : -1;
    if (he) {
      // The message is the same for every refusal, whether the cause was a wrong password, an
      // unknown user or an unusable hash.
      EXPECT_EQ(he->Err.message(), "not authenticated");
    }
  }
  o.challenge = std::string(w.Header().Get("WWW-Authenticate"));
  o.nextCalls = end.calls;
  auto repl = ReplacerOf(r);
  o.user = repl->GetString("http.auth.user.id").first;
  // The middle part is the provider's name in the config, here http_basic.
  o.providerError = repl->GetString("http.auth.http_basic.error").first;
  return o;
}

Result<std::shared_ptr<Module>> LoadAuth(Context& ctx, std::string_view json) {
  return ctx.LoadModuleByID("http.handlers.authentication", json);
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static initialiser runs once per process, even when the suite is set up again for a
    // repeated run.
    static bool once = [] {
      RegisterModule<CountingHash>();
      Register();
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    // The records outlive each test, so counts from an earlier one would otherwise show up in the
    // next.
    CountingHash::calls = 0;
    CountingHash::seen.clear();
  }
};

TEST_F(AuthTest, BasicProviderAnswers) {
  // One account with a usable hash and one whose comparison fails. Both begin with '$', so
  // Provision takes them as they stand, without base64 decoding.
  const std::string kAccounts =
      R"("accounts":[{"username":"alice","password":"$yes"},{"username":"bob","password":"$broken"}])";
  // An empty `compared` means that the request was refused before any hashing. Unknown users must
  // show "decoy" there: they get 401 even with the password "right", but only after a comparison.
  struct Case {
    std::string name;
    std::string provider;  // the http_basic object's members
    std::string authorization;
    int status;
    std::string challenge;
    std::string user;
    std::vector<std::string> compared;  // the hashes compared
    std::string providerError;
  } cases[] = {
      {"no header", kAccounts, "", 401, "Basic realm=\"restricted\"", "", {}, ""},
      {"right password", kAccounts, Basic("alice", "right"), 0, "", "alice", {"$yes"}, ""},
      {"wrong password, named realm", kAccounts + R"(,"realm":"Staff \"only\"")", Basic("alice", "wrong"), 401,
       "Basic realm=\"Staff \"only\"\"", "", {"$yes"}, ""},
      {"scheme matched ignoring case", kAccounts, "bAsIc " + Basic("alice", "right").substr(6), 0, "", "alice",
       {"$yes"}, ""},
      {"unknown user pays for a comparison", kAccounts, Basic("mallory", "right"), 401, "Basic realm=\"restricted\"",
       "", {"decoy"}, ""},
      {"user names match exactly", kAccounts, Basic("Alice", "right"), 401, "Basic realm=\"restricted\"", "",
       {"decoy"}, ""},
      {"bearer is no credential", kAccounts, "Bearer abc", 401, "Basic realm=\"restricted\"", "", {}, ""},
      {"bad base64", kAccounts, "Basic !!!", 401, "Basic realm=\"restricted\"", "", {}, ""},
      {"no colon", kAccounts, "Basic " + Base64Encode("alice"), 401, "Basic realm=\"restricted\"", "", {}, ""},
      {"unusable stored hash", kAccounts, Basic("bob", "right"), 401, "Basic realm=\"restricted\"", "", {"$broken"},
       "malformed hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture calls SetUp once per test, not per case, so the records are cleared by hand
    // here.
    SetUp();
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    auto mod = LoadAuth(ctx, R"({"providers":{"http_basic":{"hash":{"algorithm":"counting"},)" + c.provider + "}}}");
    ASSERT_TRUE(mod) << mod.error();
    Outcome o = Serve(static_cast<Authentication&>(**mod), c.authorization);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.nextCalls, c.status == 0 ? 1 : 0);
    EXPECT_EQ(o.challenge, c.challenge);
    EXPECT_EQ(o.user, c.user);
    // Compares the whole list, so one comparison too many fails as well as one too few. No cache
    // is configured, so nothing is skipped.
    EXPECT_EQ(CountingHash::seen, c.compared);
    EXPECT_EQ(o.providerError, c.providerError);
    cancel(orvak::Error());
  }
}

TEST_F(AuthTest, NoProvidersRefusesEveryone) {
  auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
  auto mod = LoadAuth(ctx, "{}");
  ASSERT_TRUE(mod) << mod.error();
  // These credentials would be right for alice elsewhere; with nobody to accept them the default
  // is refusal.
  EXPECT_EQ(Serve(static_cast<Authentication&>(**mod), Basic("alice", "right")).status, 401);
  cancel(orvak::Error());
}

TEST_F(AuthTest, ProvisionErrors) {
  ::unsetenv("ORVAK_AUTH_TEST_UNSET");
  ::setenv("ORVAK_AUTH_TEST_NAME", "alice", 1);
  // In the first case the second name becomes "alice" only after its placeholder is expanded, so
  // duplicates must be looked for afterwards. Account numbers in the messages count from 0. The
  // unset variable expands to nothing and is reported like a missing name.
  struct Case {
    std::string accounts;
    std::string error;
  } cases[] = {
      {R"([{"username":"alice","password":"$yes"},{"username":"{env.ORVAK_AUTH_TEST_NAME}","password":"$yes"}])",
       "account 1: username is not unique: alice"},
      {R"([{"username":"alice","password":"not base64!"}])", "base64-decoding password: illegal base64 data"},
      {R"([{"username":"{env.ORVAK_AUTH_TEST_UNSET}","password":"$yes"}])",
       "account 0: username and password are required"},
      {R"([{"username":"alice"}])", "account 0: username and password are required"},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    auto mod = LoadAuth(ctx, R"({"providers":{"http_basic":{"hash":{"algorithm":"counting"},"accounts":)" +
                                 c.accounts + "}}}");
    ASSERT_FALSE(mod) << c.accounts;
    EXPECT_THAT(mod.error().message(), HasSubstr(c.error));
    // The handler puts this text in front of the provider's own error, so both must survive the
    // wrapping.
    EXPECT_THAT(mod.error().message(), HasSubstr("loading authentication providers: "));
    cancel(orvak::Error());
  }
  // A base64 password is decoded to the hash that is compared; the default
  // hash is bcrypt.
  auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
  HTTPBasicAuth ba;
  // Base64 text cannot begin with '$', so this goes through the decoding branch of Provision.
  // HashRaw is left empty, which selects bcrypt.
  ba.AccountList.push_back({.Username = "carol", .Password = Base64Encode(kHtpasswd2y), .password = {}});
  // An Error is true when it holds one, so false means success.
  ASSERT_FALSE(ba.Provision(ctx));
  EXPECT_EQ(ba.Accounts.at("carol").password, kHtpasswd2y);
  EXPECT_TRUE(ba.AccountList.empty());
  // Calls the comparison directly on the test's own thread; no cache is set, so it is a real
  // bcrypt run.
  EXPECT_EQ(*ba.correctPassword(ba.Accounts.at("carol"), "pw"), true);
  // The decoy has the accounts' cost (5 here), so unknown users take as
  // long as known ones; it matches nothing.
  EXPECT_THAT(ba.fakePassword, StartsWith("$2a$05$"));
  // A fresh module with cost 0 will do, because the cost is read from the stored hash.
  EXPECT_FALSE(*BcryptHash().Compare(ba.fakePassword, "pw"));
  cancel(orvak::Error());
}

TEST(HashTest, DecoysFollowTheStoredParameters) {
  BcryptHash bcrypt;
  Argon2idHash argon;
  // `fixed` is true when the stored hash has the default parameters or cannot be read; then the
  // ready-made hash comes back. The "$2y$05$" hash yields a "$2a$05$" decoy: the cost is copied,
  // the version is not. The string of 53 x's has the right length and cost 14, which is enough to
  // be taken as having the defaults.
  struct Case {
    const DecoyMaker* maker;
    std::string stored;
    std::string prefix;  // of the decoy
    bool fixed;          // the module's own FakeHash
  } cases[] = {
      {&bcrypt, std::string(kHtpasswd2y), "$2a$05$", false},
      {&bcrypt, bcrypt.FakeHash(), "$2a$14$", true},
      {&bcrypt, "$2a$14$" + std::string(53, 'x'), "$2a$14$", true},
      {&bcrypt, "garbage", "$2a$14$", true},
      {&argon, std::string(kArgon2CLI), "$argon2id$v=19$m=1024,t=1,p=1$", false},
      {&argon, argon.FakeHash(), "$argon2id$v=19$m=47104,t=1,p=1$", true},
      {&argon, "garbage", "$argon2id$v=19$m=47104,t=1,p=1$", true},
  };
  for (const Case& c : cases) {
    Result<std::string> decoy = c.maker->DecoyLike(c.stored);
    ASSERT_TRUE(decoy) << c.stored << ": " << decoy.error();
    EXPECT_THAT(*decoy, StartsWith(c.prefix)) << c.stored;
    const std::string fixed = c.maker == &bcrypt ? bcrypt.FakeHash() : argon.FakeHash();
    // The prefix alone cannot tell a new hash from the fixed one, so the whole strings are
    // compared.
    EXPECT_EQ(*decoy == fixed, c.fixed) << c.stored;
  }
}

TEST_F(AuthTest, CacheCollapsesAndRemembers) {
  auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
  auto mod = LoadAuth(ctx, R"({"providers":{"http_basic":{"hash":{"algorithm":"counting"},"hash_cache":{},
      "accounts":[{"username":"alice","password":"$yes"}]}}})");
  ASSERT_TRUE(mod) << mod.error();
  auto& auth = static_cast<Authentication&>(**mod);
  // Gives access to the cache that Provision created, for the size check below.
  auto& basic = static_cast<HTTPBasicAuth&>(*auth.Providers.at("http_basic"));

  // Concurrent logins with the same credentials share one comparison.
  std::vector<std::thread> threads;
  // The first login to reach the cache's Do runs the comparison, which takes 20 ms; the others
  // wait for it or find its stored result.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(Serve(auth, Basic("alice", "right")).status, 0); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CountingHash::calls, 1);
  // Mismatches are remembered too; errors never are.
  EXPECT_EQ(Serve(auth, Basic("alice", "wrong")).status, 401);
  EXPECT_EQ(Serve(auth, Basic("alice", "wrong")).status, 401);
  // One comparison for "right" and one for the first "wrong"; the second "wrong" was answered from
  // the cache.
  EXPECT_EQ(CountingHash::calls, 2);
  // One entry for each password tried, as the offered password is part of the key.
  EXPECT_EQ(basic.HashCache->Size(), 2u);
  cancel(orvak::Error());
}

TEST(CacheTest, MakesRoomWhenFull) {
  // A seeded source makes the same entries go on every run.
  async::SeededRandom rnd(7);
  Cache c;
  c.random = &rnd;
  // Fills the table exactly to its limit. The last of these stores still finds 999 entries, so
  // nothing has been evicted yet.
  for (size_t i = 0; i < Cache::kMaxEntries; ++i) c.Store("k" + std::to_string(i), i % 2 == 0);
  EXPECT_EQ(c.Size(), 1000u);
  c.Store("new", true);
  // 1000 entries less 101 (a tenth plus one), plus the new one. Room is made before the insert, so
  // "new" itself cannot be drawn.
  EXPECT_EQ(c.Size(), 900u);
  EXPECT_EQ(c.Lookup("new"), std::optional<bool>(true));

  // Errors are shared with the waiters but not stored.
  EXPECT_FALSE(c.Do("err", [] { return Result<bool>(Fail(Errorf("boom"))); }));
  // Looks for any stored value at all: a stored false would fail here too.
  EXPECT_FALSE(c.Lookup("err"));
}

struct CommandRun {
  int status;
  std::string out;
  std::string error;
};

// Runs the command with a pipe as its input and a memory stream as its output. Only the flags in
// `set` are changed; the others keep their defaults.
CommandRun RunHashPassword(const std::vector<std::pair<std::string, std::string>>& set, const std::string* input) {
  cli::FlagSet flags;
  for (cli::Flag& f : HashPasswordText().Flags) flags.Add(f);
  for (const auto& [name, value] : set) {
    EXPECT_FALSE(flags.Lookup(name)->Set(value)) << name;
  }
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  if (input) {
    // Written in full before the command starts to read, which works because these inputs are far
    // smaller than a pipe's buffer. The write end is closed next, so that the reader meets the end
    // of input instead of waiting for more.
    EXPECT_EQ(::write(fds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
  }
  ::close(fds[1]);
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  auto [status, err] = cmdHashPassword(flags, fds[0], out, stderr);
  // buf and len are only valid after the stream is flushed or closed, so this must come before
  // they are read.
  std::fclose(out);
  ::close(fds[0]);
  CommandRun run{status, std::string(buf, len), err ? err.message() : ""};
  // open_memstream leaves the buffer to its caller; the text was copied into `run` above.
  std::free(buf);
  return run;
}

TEST(HashPasswordCommandTest, FlagsAndInput) {
  const std::string line = "secret\n", crlf = "secret\r\n", bare = "secret", empty = "\n";
  // A cost of 40 is no error but falls back to 14. The argon2id length of 97 is 31 characters up
  // to the '$' before the salt, 22 for 16 bytes of salt, one '$' and 43 for a 32-byte key, both in
  // unpadded base64.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> flags;
    const std::string* input;
    std::string prefix;  // of the output, or of the error when status is 1
    size_t length;       // of the output without its line feed; 0: not checked
    int status;
  } cases[] = {
      {"bcrypt cost", {{"plaintext", "pw"}, {"bcrypt-cost", "5"}}, nullptr, "$2a$05$", 60, 0},
      {"cost out of range", {{"plaintext", "pw"}, {"bcrypt-cost", "40"}}, nullptr, "$2a$14$", 60, 0},
      {"argon2id defaults", {{"plaintext", "pw"}, {"algorithm", "argon2id"}}, nullptr,
       "$argon2id$v=19$m=47104,t=1,p=1$", 97, 0},
      {"argon2id settings", {{"plaintext", "pw"}, {"algorithm", "argon2id"}, {"argon2id-memory", "64"},
        {"argon2id-time", "2"}, {"argon2id-threads", "2"}, {"argon2id-keylen", "16"}}, nullptr,
       "$argon2id$v=19$m=64,t=2,p=2$", 0, 0},
      {"threads beyond 8 bits", {{"plaintext", "pw"}, {"algorithm", "argon2id"}, {"argon2id-threads", "256"}},
       nullptr, "failed to get argon2id threads parameter: ", 0, 1},
      {"zero iterations", {{"plaintext", "pw"}, {"algorithm", "argon2id"}, {"argon2id-time", "0"}}, nullptr,
       "argon2id: ", 0, 1},
      {"algorithm matched exactly", {{"plaintext", "pw"}, {"algorithm", "BCRYPT"}}, nullptr,
       "unrecognized hash algorithm: BCRYPT", 0, 1},
      {"73 bytes", {{"plaintext", std::string(73, 'x')}}, nullptr, "bcrypt: password length exceeds 72 bytes", 0, 1},
      {"piped line", {{"bcrypt-cost", "4"}}, &line, "$2a$04$", 60, 0},
      {"no final line feed", {}, &bare, "EOF", 0, 1},
      {"only a line feed", {}, &empty, "plaintext is required", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without an input of their own get a lone line feed. A command that read it in spite of
    // the plaintext flag would see an empty password and fail.
    CommandRun run = RunHashPassword(c.flags, c.input ? c.input : &empty);
    EXPECT_EQ(run.status, c.status);
    if (c.status == 0) {
      EXPECT_THAT(run.out, StartsWith(c.prefix));
      ASSERT_TRUE(run.out.ends_with('\n'));
      if (c.length) {
        EXPECT_EQ(run.out.size() - 1, c.length);
      }
    } else {
      EXPECT_THAT(run.error, StartsWith(c.prefix));
      // A failed run must print nothing to its output, so that a script cannot take part of a
      // message for a hash.
      EXPECT_EQ(run.out, "");
    }
  }
  // Only the line feed is dropped: a carriage return is part of the password.
  CommandRun run = RunHashPassword({{"bcrypt-cost", "4"}}, &crlf);
  ASSERT_EQ(run.status, 0);
  // Drops the line feed that the command prints after the hash.
  const std::string hash = run.out.substr(0, run.out.size() - 1);
  EXPECT_TRUE(*BcryptHash().Compare(hash, "secret\r"));
  EXPECT_FALSE(*BcryptHash().Compare(hash, "secret"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::orvakauth
