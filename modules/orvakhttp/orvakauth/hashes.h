// Password hashes: the comparer modules of namespace
// http.authentication.hashes (bcrypt and argon2id), the argon2id PHC string
// parser, and salts. The primitives are libxcrypt's bcrypt and libargon2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/modules.h"
#include "platform/base/error.h"

namespace orvak::modules::orvakhttp::orvakauth {

// Checks an offered password against a stored hash. A plain mismatch is no
// error; an error means the stored hash could not be used. Compare is slow
// by design: call it off the I/O workers.
class Comparer {
 public:
  virtual ~Comparer() = default;
  virtual Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const = 0;
};

// Makes hashes of a comparer's own algorithm.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // A fixed, valid hash of the algorithm made from a password nobody
  // knows: unknown users are compared against it, so that they cost the
  // same work as known ones.
  virtual std::string FakeHash() const = 0;
  virtual Result<std::string> Hash(std::string_view plaintext) const = 0;
};

// A decoy with the parameters of a stored hash. The fixed FakeHash has the
// default parameters only: against accounts hashed at another cost, an
// unknown user would take visibly longer or shorter than a known one.
class DecoyMaker {
 public:
  virtual ~DecoyMaker() = default;
  // FakeHash when `stored` has its parameters or cannot be read; else a
  // new hash of a random password with the parameters of `stored`.
  virtual Result<std::string> DecoyLike(std::string_view stored) const = 0;
};

// Module http.authentication.hashes.bcrypt: the "$2a$" modular crypt form.
// Stored hashes of the versions 2a, 2b and 2y are accepted.
class BcryptHash final : public Module, public Comparer, public Hasher, public DecoyMaker {
 public:
  // Used by Hash when it lies from 4 to 31; anything else means 14.
  int cost = 0;

  ModuleInfo OrvakModule() const override;
  Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override;
  std::string FakeHash() const override;
  Result<std::string> Hash(std::string_view plaintext) const override;
  Result<std::string> DecoyLike(std::string_view stored) const override;
};

// Module http.authentication.hashes.argon2id: the PHC string form. The
// settings are used by Hash only; Compare takes every parameter from the
// stored string.
class Argon2idHash final : public Module, public Comparer, public Hasher, public DecoyMaker {
 public:
  std::string salt;  // empty: 16 new random bytes per hash
  uint32_t time = 0;
  uint32_t memory = 0;  // KiB
  uint8_t threads = 0;
  uint32_t keyLen = 0;

  ModuleInfo OrvakModule() const override;
  Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override;
  std::string FakeHash() const override;
  Result<std::string> Hash(std::string_view plaintext) const override;
  Result<std::string> DecoyLike(std::string_view stored) const override;
};

struct DecodedHash {
  Argon2idHash params;  // salt, time, memory, threads and keyLen as stored
  std::string key;
};

// Parses "$argon2id$v=19$m=M,t=T,p=P$SALT$KEY". The parameters are read
// by position; their "m=", "t=", "p=" prefixes may be left out. Errors wrap
// their cause (a number or base64 error).
Result<DecodedHash> DecodeHash(std::string_view encoded);

// `n` bytes from the system's secure random source.
Result<std::string> generateSalt(size_t n);

// Registers both hash modules.
void RegisterHashes();

}  // namespace orvak::modules::orvakhttp::orvakauth
