/*
 * Makes and checks password hashes with bcrypt, through crypt_r, and argon2id, through the argon2
 * library. Hash writes the salt and cost settings into its text and Compare reads them back, so a
 * stored hash is checked with its own settings and not with those of the object. DecoyLike gives a
 * hash of an unknown password that costs as much to compare as a stored one: the constant fake
 * when the settings agree, else a newly made one. A wrong password is a false result, not an
 * error.
 */
#include "modules/orvakhttp/orvakauth/hashes.h"

#include <argon2.h>
#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/base/quote.h"
#include "platform/base/split.h"

namespace orvak::modules::orvakhttp::orvakauth {

namespace {

// Made from random passwords that were not kept.
constexpr std::string_view kBcryptFake = "$2a$14$8YStNp6VOLyNicjTg6fj9ujfbhpUwsgofkulA0yWP.uqeM.X0iFCu";
constexpr std::string_view kArgon2idFake =
    "$argon2id$v=19$m=47104,t=1,p=1$LEwmLxcGWn7Vbio4qj76Kw$7FWI/dx9q8kP4Px34hml1vp9WzYw1dM2xK+5TNatAK4";

// bcrypt uses no more than the first 72 bytes, so Hash refuses a longer password; otherwise two
// that differ only after byte 72 would share a hash for the same salt.
constexpr size_t kBcryptMaxPassword = 72;
// Has to equal the cost inside kBcryptFake, because DecoyLike returns that text for a stored cost
// of 14 without hashing.
constexpr int kBcryptDefaultCost = 14;

// Equal length and bytes, in time that depends on the length only.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and tested after the loop; leaving at the first one would let
  // the time show how many leading bytes agree.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// crypt_r with a zeroed work area of its own; the area is large, so it
// lives on the heap.
Result<std::string> Crypt(std::string_view password, std::string_view setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // crypt_r needs NUL-terminated text, which a string_view does not promise. The result is copied
  // too, because it points into the work area that is freed on return.
  const std::string pw(password), set(setting);
  const char* out = crypt_r(pw.c_str(), set.c_str(), data.get());
  // A failure is NULL or a text starting with '*', never a valid hash.
  if (!out || out[0] == '*') return Fail(Errorf("bcrypt: malformed hash"));
  return std::string(out);
}

// An unsigned decimal of at most `bits` bits, digits only.
Result<uint64_t> ParseUnsigned(std::string_view s, int bits) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign for an unsigned type and stops at the first non-digit, so -1, +1 and
  // 12x fail here. A number too long for 64 bits is still consumed to its end and goes on to the
  // range error.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return Fail(Errorf("parsing {}: invalid syntax", QuoteText(s)));
  }
  // For 8 bits, 255 >> 8 is 0 and passes while 256 >> 8 is 1 and fails. The width is tested first
  // because shifting a 64-bit value by 64 is undefined.
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0)) {
    return Fail(Errorf("parsing {}: value out of range", QuoteText(s)));
  }
  return v;
}

// A decimal integer with an optional sign.
Result<int64_t> ParseSigned(std::string_view s) {
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // 63 bits keep the value within int64_t, so the negation cannot overflow. A second sign, as in
  // --5, is refused by ParseUnsigned.
  auto v = ParseUnsigned(s, 63);
  if (!v) return Fail(v.error());
  return neg ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
}

// A missing prefix is no error, so DecodeHash reads 19 the same as v=19.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

Result<std::string> Argon2idKey(std::string_view password, std::string_view salt, uint32_t time, uint32_t memory,
                                uint32_t threads, uint32_t keyLen) {
  // The library's own checks refuse zero iterations, lanes or key length.
  std::string key(keyLen, '\0');
  const int rc = argon2id_hash_raw(time, memory, threads, password.data(), password.size(), salt.data(), salt.size(),
                                   key.data(), key.size());
  if (rc != ARGON2_OK) return Fail(Errorf("argon2id: {}", argon2_error_message(rc)));
  return key;
}

}  // namespace

Result<std::string> generateSalt(size_t n) {
  std::string salt(n, '\0');
  for (size_t got = 0; got < n;) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped
    // until n are filled.
    const ssize_t r = ::getrandom(salt.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      const Error cause = Errorf("{}", std::strerror(errno));
      return Fail(Wrapf(cause, "failed to generate salt: {}", cause));
    }
    got += static_cast<size_t>(r);
  }
  return salt;
}

// ---- bcrypt ----

ModuleInfo BcryptHash::OrvakModule() const {
  return {"http.authentication.hashes.bcrypt", [] { return std::make_unique<BcryptHash>(); }};
}

Result<bool> BcryptHash::Compare(std::string_view hashed, std::string_view plaintext) const {
  // "$2a$NN$" and 53 characters of salt and hash.
  if (hashed.size() < 59) return Fail(Errorf("bcrypt: hashed secret too short to be a bcrypt hash"));
  if (hashed[0] != '$') return Fail(Errorf("bcrypt: hash does not begin with '$'"));
  // In $2a$14$ the second dollar sign is at index 3, so two characters are taken: 2a. With a
  // two-character version, the cost sits at 4 and 5 and the next dollar sign at 6, which the fixed
  // offsets below rely on.
  const std::string_view version = hashed.substr(1, hashed.find('$', 1) - 1);
  if (version != "2a" && version != "2b" && version != "2y") {
    return Fail(Errorf("bcrypt: unsupported hash version {}", QuoteText(version)));
  }
  const std::string_view costText = hashed.substr(4, 2);
  auto cost = ParseUnsigned(costText, 8);
  if (!cost || hashed[6] != '$') return Fail(Errorf("bcrypt: invalid cost {}", QuoteText(costText)));
  if (*cost < 4 || *cost > 31) return Fail(Errorf("bcrypt: cost {} is outside 4 to 31", *cost));
  // crypt reads the password up to a NUL byte: what follows one must not
  // be ignored, so such a password matches nothing.
  if (plaintext.find('\0') != std::string_view::npos) return false;
  // The stored hash serves as the setting: crypt takes version, cost and salt from its front and
  // returns a full hash text, so the whole texts can be compared.
  Result<std::string> computed = Crypt(plaintext, hashed);
  if (!computed) return Fail(computed.error());
  return ConstantTimeEqual(*computed, hashed);
}

std::string BcryptHash::FakeHash() const { return std::string(kBcryptFake); }

Result<std::string> BcryptHash::Hash(std::string_view plaintext) const {
  if (plaintext.size() > kBcryptMaxPassword) return Fail(Errorf("bcrypt: password length exceeds 72 bytes"));
  if (plaintext.find('\0') != std::string_view::npos) return Fail(Errorf("bcrypt: password contains a NUL byte"));
  const int c = cost >= 4 && cost <= 31 ? cost : kBcryptDefaultCost;
  Result<std::string> rnd = generateSalt(16);
  if (!rnd) return Fail(rnd.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(c), rnd->data(), static_cast<int>(rnd->size()), setting,
                        sizeof setting)) {
    return Fail(Errorf("bcrypt: making the salt failed: {}", std::strerror(errno)));
  }
  return Crypt(plaintext, setting);
}

Result<std::string> BcryptHash::DecoyLike(std::string_view stored) const {
  // Without dollar signs at 0, 3 and 6 there is no readable cost, so the constant fake is used. A
  // stored text starting $2b$10$ goes on, and its decoy is hashed at cost 10 on each call.
  if (stored.size() < 7 || stored[0] != '$' || stored[3] != '$' || stored[6] != '$') return FakeHash();
  auto c = ParseUnsigned(stored.substr(4, 2), 8);
  if (!c || *c < 4 || *c > 31 || *c == kBcryptDefaultCost) return FakeHash();
  Result<std::string> password = generateSalt(18);
  if (!password) return Fail(password.error());
  BcryptHash h;
  h.cost = static_cast<int>(*c);
  // Base64 turns the 18 random bytes into 24 characters, under the 72-byte limit and free of NUL;
  // the raw bytes could hold a NUL, which Hash refuses.
  return h.Hash(Base64Encode(*password));
}

// ---- argon2id ----

ModuleInfo Argon2idHash::OrvakModule() const {
  return {"http.authentication.hashes.argon2id", [] { return std::make_unique<Argon2idHash>(); }};
}

Result<DecodedHash> DecodeHash(std::string_view encoded) {
  const std::vector<std::string_view> vals = SplitAll(encoded, '$');
  // The text starts with a dollar sign, so splitting gives an empty piece, then variant, version,
  // parameters, salt and key: 6 in all.
  if (vals.size() != 6 || !vals[0].empty()) return Fail(Errorf("invalid hash format"));
  if (vals[1] != "argon2id") return Fail(Errorf("unsupported variant: {}", vals[1]));

  auto version = ParseSigned(TrimPrefix(vals[2], "v="));
  if (!version) return Fail(Wrapf(version.error(), "invalid version: {}", version.error()));
  if (*version != ARGON2_VERSION_13) return Fail(Errorf("incompatible version: {}", *version));

  const std::vector<std::string_view> params = SplitAll(vals[3], ',');
  if (params.size() != 3) return Fail(Errorf("invalid parameters"));
  DecodedHash out;
  // Position decides the meaning: with t=1 in the first place, no m= prefix is found and t=1 fails
  // as a number.
  auto memory = ParseUnsigned(TrimPrefix(params[0], "m="), 32);
  if (!memory) return Fail(Wrapf(memory.error(), "invalid memory parameter: {}", memory.error()));
  auto time = ParseUnsigned(TrimPrefix(params[1], "t="), 32);
  if (!time) return Fail(Wrapf(time.error(), "invalid iterations parameter: {}", time.error()));
  auto threads = ParseUnsigned(TrimPrefix(params[2], "p="), 8);
  if (!threads) return Fail(Wrapf(threads.error(), "invalid parallelism parameter: {}", threads.error()));
  out.params.memory = static_cast<uint32_t>(*memory);
  out.params.time = static_cast<uint32_t>(*time);
  out.params.threads = static_cast<uint8_t>(*threads);

  Result<std::string> salt = Base64RawStdDecode(vals[4]);
  if (!salt) return Fail(Wrapf(salt.error(), "decode salt: {}", salt.error()));
  Result<std::string> key = Base64RawStdDecode(vals[5]);
  if (!key) return Fail(Wrapf(key.error(), "decode key: {}", key.error()));
  out.params.salt = std::move(*salt);
  // The length is not written in the text; it follows from the decoded key, so Compare derives a
  // key of that same size.
  out.params.keyLen = static_cast<uint32_t>(key->size());
  out.key = std::move(*key);
  return out;
}

Result<bool> Argon2idHash::Compare(std::string_view hashed, std::string_view plaintext) const {
  Result<DecodedHash> d = DecodeHash(hashed);
  if (!d) return Fail(d.error());
  const Argon2idHash& p = d->params;
  Result<std::string> key = Argon2idKey(plaintext, p.salt, p.time, p.memory, p.threads, p.keyLen);
  if (!key) return Fail(key.error());
  return ConstantTimeEqual(*key, d->key);
}

std::string Argon2idHash::FakeHash() const { return std::string(kArgon2idFake); }

Result<std::string> Argon2idHash::Hash(std::string_view plaintext) const {
  std::string s = salt;
  if (s.empty()) {
    Result<std::string> fresh = generateSalt(16);
    if (!fresh) return Fail(fresh.error());
    s = std::move(*fresh);
  }
  Result<std::string> key = Argon2idKey(plaintext, s, time, memory, threads, keyLen);
  if (!key) return Fail(key.error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<int>(ARGON2_VERSION_13), memory, time,
                     static_cast<unsigned>(threads), Base64RawStdEncode(s),
                     Base64RawStdEncode(*key));
}

Result<std::string> Argon2idHash::DecoyLike(std::string_view stored) const {
  Result<DecodedHash> d = DecodeHash(stored);
  Result<DecodedHash> fake = DecodeHash(kArgon2idFake);
  if (!d || !fake) return FakeHash();
  const Argon2idHash& p = d->params;
  const Argon2idHash& f = fake->params;
  // All four settings shape the work, so the constant fake fits only when each is equal; a stored
  // time of 3 leads to a new hash with time 3.
  if (p.time == f.time && p.memory == f.memory && p.threads == f.threads && p.keyLen == f.keyLen) return FakeHash();
  Result<std::string> password = generateSalt(18);
  if (!password) return Fail(password.error());
  Argon2idHash h;
  h.time = p.time;
  h.memory = p.memory;
  h.threads = p.threads;
  h.keyLen = p.keyLen;
  return h.Hash(Base64Encode(*password));
}

// A configuration can name the two hashes by the IDs from their OrvakModule methods only after
// this has run.
void RegisterHashes() {
  RegisterModule<BcryptHash>();
  RegisterModule<Argon2idHash>();
}

}  // namespace orvak::modules::orvakhttp::orvakauth
