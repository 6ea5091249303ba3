// Encrypted ClientHello configurations of the tls app: their binary form,
// key generation, storage, loading and rotation, and the key list a TLS
// stack with server-side ECH would serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/random.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "ranlow/providers.h"
#include "tolvane/storage.h"

namespace orvak::modules::orvaktls {

// Whether this build's TLS stack can accept Encrypted ClientHello. While it
// cannot, configurations are kept but never published: a client that found
// one in DNS would encrypt its hello to keys no handshake here can use.
inline constexpr bool kTLSStackAcceptsECH = false;

inline constexpr uint16_t kECHVersion = 0xfe0d;
inline constexpr uint16_t kKEMX25519HKDFSHA256 = 0x0020;
inline constexpr std::chrono::hours kECHRotationInterval{24 * 30};
inline constexpr std::chrono::hours kECHDeletionAge{24 * 90};

struct hpkeSymmetricCipherSuite {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  bool operator==(const hpkeSymmetricCipherSuite&) const = default;
};

// Publisher key -> domain -> when published.
using publicationHistory = std::map<std::string, std::map<std::string, std::chrono::system_clock::time_point>>;

// An unset time is the default time_point; it is written as the zero time
// of year 1.
struct echConfigMeta {
  std::chrono::system_clock::time_point created{};
  std::chrono::system_clock::time_point replaced{};
  std::optional<publicationHistory> publications;

  bool empty() const {
    return created == std::chrono::system_clock::time_point{} && replaced == std::chrono::system_clock::time_point{} &&
           !publications;
  }
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
};

struct echConfig {
  uint16_t Version = kECHVersion;
  uint8_t ConfigID = 0;
  uint16_t KEMID = 0;
  std::string PublicKey;  // HPKE's serialized public-key form
  std::vector<hpkeSymmetricCipherSuite> CipherSuites;
  uint8_t MaxNameLength = 0;  // as read; writing computes its own
  std::string RawPublicName;
  std::string RawExtensions;

  std::string configBin;
  std::string privKeyBin;  // secret: never logged
  echConfigMeta meta;

  // Computed from the fields, never copied from configBin.
  Result<std::string> MarshalBinary() const;
  // Sets the wire fields; configBin, privKeyBin and meta stay as they are.
  Error UnmarshalBinary(std::string_view data);
};

struct echConfigList {
  std::vector<const echConfig*> configs;
  Result<std::string> MarshalBinary() const;
};

// Checks a serialized public key against its KEM.
Error parseHPKEPublicKey(uint16_t kem_id, std::string_view key);

// A fresh DHKEM(X25519, HKDF-SHA256) key pair: private, then public.
Result<std::pair<std::string, std::string>> generateX25519KeyPair();

std::string echConfigFolder(uint8_t id);
std::string echMetaKey(uint8_t id);

// What the ECH operations draw on; the tls app fills it from its context.
struct ECHEnv {
  const async::Context* ctx = nullptr;
  tolvane::Storage* storage = nullptr;
  Logger logger;
  async::Clock* clock = &async::SystemClock();
  async::Random* random = &async::SystemRandom();
};

Result<uint8_t> newECHConfigID(const ECHEnv& env);
// For a public name already trimmed and lower-cased.
Result<echConfig> generateAndStoreECHConfig(const ECHEnv& env, std::string_view public_name);
// An empty result (no configBin nor privKeyBin) means the folder was
// unusable and has been removed.
Result<echConfig> loadECHConfig(const ECHEnv& env, std::string_view folder);

// One entry of the served key list.
struct ECHServedKey {
  std::string Config;
  std::string PrivateKey;
  bool SendAsRetry = false;
};

// A publication target of configuration lists.
class ECHPublisher {
 public:
  static constexpr std::string_view kInterfaceName = "an ECH publisher";
  virtual ~ECHPublisher() = default;
  virtual Error PublishECHConfigList(const async::Context& ctx, const std::vector<std::string>& domains,
                                     std::string_view config_list) = 0;
  // Names the target in the publication history.
  virtual std::string PublisherKey() const = 0;
};

// The domains a publisher failed for, each with its error.
struct PublishECHConfigListErrors final : ErrorDetail {
  std::map<std::string, Error> errors;
  std::string String() const;
  // An error carrying these as its detail.
  Error ToError() const;
};

struct ECHPublication {
  std::optional<std::vector<std::string>> configs;
  std::optional<std::vector<std::string>> domains;
  json::ModuleMap publishers;  // tls.ech.publishers
  static const json::Record<ECHPublication>& JsonFields();

  std::vector<std::shared_ptr<ECHPublisher>> loaded;  // in no particular order
};

struct ECHConfiguration {
  std::string public_name;
  static const json::Record<ECHConfiguration>& JsonFields();
};

// The tls app's `encrypted_client_hello`.
class ECH {
 public:
  std::vector<ECHConfiguration> configs_json;  // `configs`
  std::optional<std::vector<ECHPublication>> publication;
  static const json::Record<ECH>& JsonFields();

  // The public names that have configurations.
  Result<std::vector<std::string>> Provision(const ECHEnv& env);
  Result<std::vector<std::string>> setConfigsFromStorage(const ECHEnv& env);
  bool rotationNeeded(std::chrono::nanoseconds rotation_interval, std::chrono::nanoseconds deletion_age,
                      std::chrono::system_clock::time_point now) const;
  // The caller holds configsMu for writing.
  Error rotateECHKeys(const ECHEnv& env, bool already_locked);
  void updateKeyList();

  // The served key list, under configsMu for reading.
  std::vector<ECHServedKey> ServedKeys() const;

  // What a publishing run draws on beyond the environment.
  struct PublishInputs {
    // The publications to run: `publication`, or the implicit one.
    std::vector<ECHPublication>* publications = nullptr;
    // The app's registered server names, for publications without domains.
    std::vector<std::string> defaultDomains;
  };
  // One publishing run over every publication.
  Error publishECHConfigs(const ECHEnv& env, const PublishInputs& in);

  mutable std::shared_mutex configsMu;
  std::map<std::string, std::vector<echConfig>> configs;
  std::vector<ECHServedKey> stdlibReady;
};

// `tls.ech.publishers.dns`: writes each list into the `ech` parameter of
// the HTTPS record of every domain, through a DNS provider.
class ECHDNSPublisher final : public Module,
                              public JSONModule<ECHDNSPublisher>,
                              public Provisioner,
                              public ECHPublisher {
 public:
  json::RawMessage provider;  // dns.providers, named in `name`
  static const json::Record<ECHDNSPublisher>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  // Over an already loaded provider (the tls app's own).
  Error useProvider(std::shared_ptr<Module> mod, Logger logger);

  std::string PublisherKey() const override;
  Error PublishECHConfigList(const async::Context& ctx, const std::vector<std::string>& domains,
                             std::string_view config_list) override;

  // The resolvers that find each domain's zone; empty means the system's.
  std::vector<std::string> nameservers;

 private:
  std::shared_ptr<Module> providerModule_;
  ranlow::RecordGetter* getter_ = nullptr;
  ranlow::RecordSetter* setter_ = nullptr;
  Logger logger_;
};

// The ECH maintenance task's loop: publishes, then after each `wait` (false
// ends the task) rotates and publishes again. A failed rotation ends the
// task for good; failed publications are only logged.
void runECHMaintenance(const Logger& logger, const std::function<bool()>& wait, const std::function<Error()>& rotate,
                       const std::function<Error()>& publish);

void RegisterECH();

}  // namespace orvak::modules::orvaktls
