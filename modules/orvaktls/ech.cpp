#include "modules/orvaktls/ech.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include "modules/orvaktls/tls.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "platform/dns/message.h"
#include "platform/fs/fs.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "ranlow/names.h"
#include "tolvane/dns01.h"

namespace orvak::modules::orvaktls {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::array<hpkeSymmetricCipherSuite, 3> kGeneratedSuites{{{1, 1}, {1, 2}, {1, 3}}};

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Appends `body` behind a big-endian length of `width` bytes.
Error putVector(std::string& out, std::string_view body, int width, std::string_view what) {
  const size_t max = width == 1 ? 0xff : 0xffff;
  if (body.size() > max) return Errorf("{} is too long: {} bytes", what, body.size());
  if (width == 1) {
    out.push_back(static_cast<char>(body.size()));
  } else {
    putU16(out, static_cast<uint16_t>(body.size()));
  }
  out.append(body);
  return {};
}

// Reads big-endian fields off the front of a byte string.
struct Reader {
  std::string_view rest;
  bool u8(uint8_t& v) {
    if (rest.empty()) return false;
    v = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (rest.size() < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]));
    rest.remove_prefix(2);
    return true;
  }
  bool vec(std::string_view& v, int width) {
    size_t n = 0;
    if (width == 1) {
      uint8_t b;
      if (!u8(b)) return false;
      n = b;
    } else {
      uint16_t s;
      if (!u16(s)) return false;
      n = s;
    }
    if (rest.size() < n) return false;
    v = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

Error invalidLength() { return Errorf("invalid length"); }

std::string formatTime(Clock::time_point t) {
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t);
}

Result<Clock::time_point> parseTime(const json::Value& v, std::string_view what) {
  if (!v.is_string()) return Fail(Errorf("{}: expected a time string", what));
  if (v.AsString().starts_with("0001-01-01T00:00:00")) return Clock::time_point{};
  auto t = ParseRFC3339(v.AsString());
  if (!t) return Fail(Errorf("{}: invalid time {}", what, json::Quote(v.AsString())));
  return *t;
}

// "Created" at the zero time counts as infinitely old.
Clock::duration ageOf(const echConfig& c, Clock::time_point now) {
  if (c.meta.created == Clock::time_point{}) return Clock::duration::max();
  return now - c.meta.created;
}

// Removes an unusable folder: the warning and an empty result when that
// worked, else the combined error.
Result<echConfig> dropFolder(const ECHEnv& env, std::string_view folder, const Error& cause, std::string_view warning,
                             std::string_view error_head) {
  const std::string key = "ech/configs/" + std::string(folder);
  if (Error err = env.storage->Delete(*env.ctx, key)) {
    return Fail(Errorf("{} ({}) and cleaning up parent storage key {}: {}", error_head, cause, key, err));
  }
  env.logger.Warn(warning, {String("config_id", std::string(folder)), ErrorField(cause)});
  return echConfig{};
}

// Written by hand: the members keep their declared order.
// A storage lock held until the end of the scope; a failure to release it
// is logged as `unlock_message`.
class StorageLockScope {
 public:
  StorageLockScope(const ECHEnv& env, std::string name, std::string unlock_message)
      : env_(env), storage_(env.storage, [](tolvane::Storage*) {}), name_(std::move(name)),
        unlock_message_(std::move(unlock_message)) {}
  StorageLockScope(const StorageLockScope&) = delete;
  StorageLockScope& operator=(const StorageLockScope&) = delete;
  ~StorageLockScope() {
    if (!held_) return;
    if (Error err = tolvane::releaseLock(*env_.ctx, storage_, name_)) {
      env_.logger.Error(unlock_message_, {ErrorField(err)});
    }
  }
  Error Acquire() {
    if (Error err = tolvane::acquireLock(*env_.ctx, storage_, name_)) return err;
    held_ = true;
    return {};
  }

 private:
  const ECHEnv& env_;
  const std::shared_ptr<tolvane::Storage> storage_;  // not owned
  const std::string name_, unlock_message_;
  bool held_ = false;
};

}  // namespace

std::string echConfigMeta::MarshalJSON() const {
  std::string out = "{\"created\":" + json::Quote(formatTime(created));
  if (replaced != Clock::time_point{}) out += ",\"replaced\":" + json::Quote(formatTime(replaced));
  out += ",\"publications\":";
  if (!publications) {
    out += "null";
  } else {
    out += "{";
    bool firstPublisher = true;
    for (const auto& [publisher, domains] : *publications) {
      if (!firstPublisher) out += ",";
      firstPublisher = false;
      out += json::Quote(publisher) + ":{";
      bool firstDomain = true;
      for (const auto& [domain, when] : domains) {
        if (!firstDomain) out += ",";
        firstDomain = false;
        out += json::Quote(domain) + ":" + json::Quote(formatTime(when));
      }
      out += "}";
    }
    out += "}";
  }
  return out + "}";
}

Error echConfigMeta::UnmarshalJSON(std::string_view data) {
  auto v = json::ParseAll(data);
  if (!v) return v.error();
  if (!v->is_object()) return Errorf("ECH config metadata must be a JSON object");
  echConfigMeta out;
  if (const json::Value* c = v->Find("created"); c && !c->is_null()) {
    auto t = parseTime(*c, "created");
    if (!t) return t.error();
    out.created = *t;
  }
  if (const json::Value* r = v->Find("replaced"); r && !r->is_null()) {
    auto t = parseTime(*r, "replaced");
    if (!t) return t.error();
    out.replaced = *t;
  }
  if (const json::Value* p = v->Find("publications"); p && !p->is_null()) {
    if (!p->is_object()) return Errorf("publications: expected an object");
    publicationHistory h;
    for (const auto& [publisher, domains] : p->object()) {
      if (!domains.is_object()) return Errorf("publications: {}: expected an object", publisher);
      auto& m = h[publisher];
      for (const auto& [domain, when] : domains.object()) {
        auto t = parseTime(when, "publications");
        if (!t) return t.error();
        m[domain] = *t;
      }
    }
    out.publications = std::move(h);
  }
  *this = std::move(out);
  return {};
}

// The serialized public-key length of each KEM whose keys we can parse.
static std::optional<size_t> hpkePublicKeyLength(uint16_t kem_id) {
  switch (kem_id) {
    case 0x0010: return 65;   // uncompressed P-256 point
    case 0x0011: return 97;   // P-384
    case 0x0012: return 133;  // P-521
    case 0x0020: return 32;
    case 0x0021: return 56;
    case 0x0030: return 32 + 1184;  // X25519 then Kyber768
    case 0x647a: return 1184 + 32;  // ML-KEM-768 then X25519
    default: return std::nullopt;
  }
}

Error parseHPKEPublicKey(uint16_t kem_id, std::string_view key) {
  const std::optional<size_t> len = hpkePublicKeyLength(kem_id);
  if (!len) return Errorf("invalid KEM ID: {}", kem_id);
  const size_t want = *len;
  const bool uncompressedPoint = kem_id >= 0x0010 && kem_id <= 0x0012;
  if (key.size() != want) return Errorf("invalid public key length {} for KEM {}", key.size(), kem_id);
  if (uncompressedPoint) {
    if (static_cast<uint8_t>(key[0]) != 0x04) return Errorf("public key is not an uncompressed curve point");
    const char* group = kem_id == 0x0010 ? "P-256" : kem_id == 0x0011 ? "P-384" : "P-521";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string("pub", const_cast<char*>(key.data()), key.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
        EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
      return Errorf("public key is not a point of {}", group);
    }
    EVP_PKEY_free(pkey);
  }
  return {};
}

Result<std::pair<std::string, std::string>> generateX25519KeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_keygen_init(pctx.get()) <= 0 || EVP_PKEY_keygen(pctx.get(), &raw) <= 0) {
    return Fail(Errorf("generating X25519 key pair failed"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::string priv(32, '\0'), pub(32, '\0');
  size_t privLen = priv.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(priv.data()), &privLen) <= 0 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &pubLen) <= 0 ||
      privLen != 32 || pubLen != 32) {
    return Fail(Errorf("serializing X25519 key pair failed"));
  }
  return std::pair{std::move(priv), std::move(pub)};
}

Result<std::string> echConfig::MarshalBinary() const {
  if (PublicKey.empty()) return Fail(Errorf("no public key"));
  if (RawPublicName.empty() || RawPublicName.size() > 255) {
    return Fail(Errorf("public name length ({}) must be in the range 1-255", RawPublicName.size()));
  }
  std::string body;
  body.push_back(static_cast<char>(ConfigID));
  putU16(body, KEMID);
  if (Error err = putVector(body, PublicKey, 2, "public key")) return Fail(err);
  std::string suites;
  for (const auto& s : CipherSuites) {
    putU16(suites, s.KDFID);
    putU16(suites, s.AEADID);
  }
  if (Error err = putVector(body, suites, 2, "cipher suites")) return Fail(err);
  body.push_back(static_cast<char>(std::min<size_t>(RawPublicName.size() + 16, 255)));
  if (Error err = putVector(body, RawPublicName, 1, "public name")) return Fail(err);
  if (Error err = putVector(body, RawExtensions, 2, "extensions")) return Fail(err);
  std::string out;
  putU16(out, Version);
  if (Error err = putVector(out, body, 2, "ECH config")) return Fail(err);
  return out;
}

Error echConfig::UnmarshalBinary(std::string_view data) {
  Reader in{data};
  uint16_t version = 0;
  if (!in.u16(version)) return invalidLength();
  if (version != kECHVersion) return Errorf("supported version must be {}: got {}", kECHVersion, version);
  std::string_view bodyBytes;
  if (!in.vec(bodyBytes, 2) || !in.rest.empty()) return invalidLength();
  Reader body{bodyBytes};
  uint8_t id = 0;
  uint16_t kem = 0;
  std::string_view pub, suites;
  if (!body.u8(id) || !body.u16(kem) || !body.vec(pub, 2) || !body.vec(suites, 2) || suites.size() % 4 != 0) {
    return invalidLength();
  }
  if (!hpkePublicKeyLength(kem)) return Errorf("invalid KEM ID: {}", kem);
  if (Error err = parseHPKEPublicKey(kem, pub)) return Wrapf(err, "parsing public_key: {}", err);
  std::vector<hpkeSymmetricCipherSuite> parsed;
  for (Reader s{suites}; !s.rest.empty();) {
    hpkeSymmetricCipherSuite suite;
    s.u16(suite.KDFID);
    s.u16(suite.AEADID);
    if (suite.KDFID < 1 || suite.KDFID > 3) return Errorf("invalid KDF ID: {}", suite.KDFID);
    if (suite.AEADID < 1 || suite.AEADID > 3) return Errorf("invalid AEAD ID: {}", suite.AEADID);
    parsed.push_back(suite);
  }
  uint8_t maxName = 0;
  std::string_view name, extensions;
  if (!body.u8(maxName) || !body.vec(name, 1) || !body.vec(extensions, 2) || !body.rest.empty()) {
    return invalidLength();
  }
  Version = version;
  ConfigID = id;
  KEMID = kem;
  PublicKey = std::string(pub);
  CipherSuites = std::move(parsed);
  MaxNameLength = maxName;
  RawPublicName = std::string(name);
  RawExtensions = std::string(extensions);
  return {};
}

Result<std::string> echConfigList::MarshalBinary() const {
  std::string body;
  for (const echConfig* c : configs) {
    auto bin = c->MarshalBinary();
    if (!bin) return bin;
    body += *bin;
  }
  std::string out;
  if (Error err = putVector(out, body, 2, "ECH config list")) return Fail(err);
  return out;
}

std::string echConfigFolder(uint8_t id) { return fmt::format("ech/configs/{}", id); }
std::string echMetaKey(uint8_t id) { return echConfigFolder(id) + "/meta.json"; }

Result<uint8_t> newECHConfigID(const ECHEnv& env) {
  std::array<bool, 256> tried{};
  for (int draw = 0; draw < 256; ++draw) {
    if (env.ctx->Done()) break;
    const auto n = static_cast<uint8_t>(env.random->Below(256));
    if (tried[n]) continue;
    tried[n] = true;
    if (!env.storage->Exists(*env.ctx, echConfigFolder(n))) return n;
  }
  if (env.ctx->Done()) return Fail(env.ctx->Err());
  return Fail(Errorf("depleted attempts to find an available config_id"));
}

Result<echConfig> generateAndStoreECHConfig(const ECHEnv& env, std::string_view public_name) {
  auto keys = generateX25519KeyPair();
  if (!keys) return Fail(keys.error());
  auto id = newECHConfigID(env);
  if (!id) return Fail(Wrapf(id.error(), "generating unique config ID: {}", id.error()));

  echConfig c;
  c.Version = kECHVersion;
  c.ConfigID = *id;
  c.KEMID = kKEMX25519HKDFSHA256;
  c.PublicKey = std::move(keys->second);
  c.CipherSuites.assign(kGeneratedSuites.begin(), kGeneratedSuites.end());
  c.RawPublicName = std::string(public_name);
  c.meta.created = env.clock->Now();

  c.privKeyBin = std::move(keys->first);
  auto bin = c.MarshalBinary();
  if (!bin) return Fail(Wrapf(bin.error(), "marshaling ECH config: {}", bin.error()));
  c.configBin = std::move(*bin);
  const std::string meta = c.meta.MarshalJSON();

  const std::string folder = echConfigFolder(c.ConfigID);
  if (Error err = env.storage->Store(*env.ctx, folder + "/key.bin", c.privKeyBin)) {
    return Fail(Wrapf(err, "storing ECH private key: {}", err));
  }
  if (Error err = env.storage->Store(*env.ctx, folder + "/config.bin", c.configBin)) {
    return Fail(Wrapf(err, "storing ECH config: {}", err));
  }
  if (Error err = env.storage->Store(*env.ctx, echMetaKey(c.ConfigID), meta)) {
    return Fail(Wrapf(err, "storing ECH config metadata: {}", err));
  }
  return c;
}

Result<echConfig> loadECHConfig(const ECHEnv& env, std::string_view folder) {
  const std::string prefix = "ech/configs/" + std::string(folder);
  auto key = env.storage->Load(*env.ctx, prefix + "/key.bin");
  if (!key) {
    return dropFolder(env, folder, key.error(), "could not load ECH private key; deleting its config folder",
                      "error loading private key");
  }
  auto bin = env.storage->Load(*env.ctx, prefix + "/config.bin");
  if (!bin) {
    return dropFolder(env, folder, bin.error(), "could not load ECH config; deleting its config folder",
                      "error loading ECH config");
  }
  echConfig c;
  if (Error err = c.UnmarshalBinary(*bin)) {
    return dropFolder(env, folder, err, "could not load ECH config; deleted its config folder",
                      "error loading ECH config");
  }
  auto meta = env.storage->Load(*env.ctx, prefix + "/meta.json");
  if (!meta) {
    if (!meta.error().Is(fs::kNotExist)) {
      return dropFolder(env, folder, meta.error(), "could not load ECH config metadata; deleted its folder",
                        "error loading ECH config metadata");
    }
    env.logger.Warn("ECH config metadata file missing; will recreate at next publication",
                    {String("config_id", std::string(folder)), ErrorField(meta.error())});
  } else if (!meta->empty()) {
    if (Error err = c.meta.UnmarshalJSON(*meta)) {
      return dropFolder(env, folder, err, "could not JSON-decode ECH metadata; deleted its config folder",
                        "error decoding ECH metadata");
    }
  }
  c.privKeyBin = std::move(*key);
  c.configBin = std::move(*bin);
  return c;
}

const json::Record<ECHConfiguration>& ECHConfiguration::JsonFields() {
  static const json::Record<ECHConfiguration> r{
      json::Field("public_name", &ECHConfiguration::public_name, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ECH>& ECH::JsonFields() {
  static const json::Record<ECH> r{
      json::Field("configs", &ECH::configs_json, json::kOmitEmpty),
      json::Field("publication", &ECH::publication, json::kOmitEmpty),
  };
  return r;
}

Result<std::vector<std::string>> ECH::setConfigsFromStorage(const ECHEnv& env) {
  configs.clear();
  std::vector<std::string> names;
  auto keys = env.storage->List(*env.ctx, "ech/configs", false);
  if (!keys) {
    if (keys.error().Is(fs::kNotExist)) return names;
    return Fail(keys.error());
  }
  for (const std::string& key : *keys) {
    const std::string_view folder = std::string_view(key).substr(key.rfind('/') + 1);
    auto c = loadECHConfig(env, folder);
    if (!c) return Fail(c.error());
    if (c->configBin.empty() || c->privKeyBin.empty()) continue;
    env.logger.Debug("loaded ECH config", {String("public_name", c->RawPublicName), Uint("id", c->ConfigID)});
    if (std::find(names.begin(), names.end(), c->RawPublicName) == names.end()) names.push_back(c->RawPublicName);
    configs[c->RawPublicName].push_back(std::move(*c));
  }
  return names;
}

Result<std::vector<std::string>> ECH::Provision(const ECHEnv& env) {
  StorageLockScope rotation(env, "ech_rotation", "unable to unlock ECH provisioning in storage");
  if (Error err = rotation.Acquire()) return Fail(err);
  std::unique_lock lock(configsMu);

  auto names = setConfigsFromStorage(env);
  if (!names) return Fail(Wrapf(names.error(), "loading configs from storage: {}", names.error()));
  for (const ECHConfiguration& cfg : configs_json) {
    const std::string name = ToLowerASCII(TrimSpace(cfg.public_name));
    if (!configs[name].empty()) continue;
    auto c = generateAndStoreECHConfig(env, name);
    if (!c) return Fail(c.error());
    env.logger.Debug("generated new ECH config", {String("public_name", name), Uint("id", c->ConfigID)});
    configs[name].push_back(std::move(*c));
    names->push_back(name);
  }
  if (Error err = rotateECHKeys(env, true)) return Fail(Wrapf(err, "rotating ECH configs: {}", err));
  return names;
}

bool ECH::rotationNeeded(std::chrono::nanoseconds rotation_interval, std::chrono::nanoseconds deletion_age,
                         Clock::time_point now) const {
  for (const auto& [name, list] : configs) {
    for (const echConfig& c : list) {
      const bool replaced = c.meta.replaced != Clock::time_point{};
      const auto age = ageOf(c, now);
      if ((!replaced && age >= rotation_interval) || (replaced && age >= deletion_age)) return true;
    }
  }
  return false;
}

Error ECH::rotateECHKeys(const ECHEnv& env, bool already_locked) {
  if (!rotationNeeded(kECHRotationInterval, kECHDeletionAge, env.clock->Now())) {
    updateKeyList();
    return {};
  }
  StorageLockScope rotation(env, "ech_rotation", "unable to unlock ECH rotation in storage");
  if (!already_locked) {
    if (Error err = rotation.Acquire()) return err;
  }

  if (auto loaded = setConfigsFromStorage(env); !loaded) {
    return Wrapf(loaded.error(), "updating ECH keys from storage: {}", loaded.error());
  }
  for (auto& [name, list] : configs) {
    for (size_t i = 0; i < list.size();) {
      const Clock::time_point now = env.clock->Now();
      echConfig& c = list[i];
      const auto age = ageOf(c, now);
      const bool replaced = c.meta.replaced != Clock::time_point{};
      if (!replaced && age >= kECHRotationInterval) {
        env.logger.Debug("ECH config is due for rotation",
                         {String("public_name", name), Uint("id", c.ConfigID), TimeField("created", c.meta.created),
                          DurationField("age", age == Clock::duration::max() ? std::chrono::nanoseconds::max()
                                                                               : std::chrono::nanoseconds(age)),
                          DurationField("rotation_interval", kECHRotationInterval)});
        auto fresh = generateAndStoreECHConfig(env, name);
        if (!fresh) return Wrapf(fresh.error(), "generating and storing new replacement ECH config: {}", fresh.error());
        echConfig& old = list[i];
        old.meta.replaced = now;
        if (Error err = env.storage->Store(*env.ctx, echMetaKey(old.ConfigID), old.meta.MarshalJSON())) {
          return Wrapf(err, "storing updated ECH config metadata: {}", err);
        }
        const uint8_t oldID = old.ConfigID, newID = fresh->ConfigID;
        list.push_back(std::move(*fresh));
        env.logger.Debug("rotated ECH key",
                         {String("public_name", name), Uint("old_id", oldID), Uint("new_id", newID)});
        ++i;
      } else if (replaced && age >= kECHDeletionAge) {
        if (Error err = env.storage->Delete(*env.ctx, echConfigFolder(c.ConfigID))) {
          return Wrapf(err, "deleting expired ECH config: {}", err);
        }
        const uint8_t id = c.ConfigID;
        list.erase(list.begin() + static_cast<ptrdiff_t>(i));
        env.logger.Debug("deleted expired ECH key",
                         {String("public_name", name), Uint("id", id), DurationField("age", age)});
      } else {
        ++i;
      }
    }
  }
  updateKeyList();
  return {};
}

void ECH::updateKeyList() {
  std::vector<ECHServedKey> keys;
  for (const auto& [name, list] : configs) {
    for (const echConfig& c : list) {
      keys.push_back({c.configBin, c.privKeyBin, c.meta.replaced == Clock::time_point{}});
    }
  }
  stdlibReady = std::move(keys);
}

std::vector<ECHServedKey> ECH::ServedKeys() const {
  std::shared_lock lock(configsMu);
  return stdlibReady;
}

}  // namespace orvak::modules::orvaktls

namespace orvak::modules::orvaktls {

std::string PublishECHConfigListErrors::String() const {
  std::string out;
  for (const auto& [domain, err] : errors) {
    if (!out.empty()) out += "; ";
    out += domain + ": " + err.message();
  }
  return out;
}

Error PublishECHConfigListErrors::ToError() const {
  return Error::New(String(), nullptr, std::make_shared<PublishECHConfigListErrors>(*this));
}

const json::Record<ECHPublication>& ECHPublication::JsonFields() {
  static const json::Record<ECHPublication> r{
      json::Field("configs", &ECHPublication::configs, json::kOmitEmpty),
      json::Field("domains", &ECHPublication::domains, json::kOmitEmpty),
      json::Field("publishers", &ECHPublication::publishers, json::kOmitEmpty, "namespace=tls.ech.publishers"),
  };
  return r;
}

Error ECH::publishECHConfigs(const ECHEnv& env, const PublishInputs& in) {
  StorageLockScope publish(env, "ech_publish", "unable to unlock ECH provisioning in storage");
  if (Error err = publish.Acquire()) return err;
  if (!in.publications) return {};

  for (ECHPublication& pub : *in.publications) {
    // The collected configurations, by public name and position.
    std::vector<std::pair<std::string, uint8_t>> ids;
    std::string list;
    {
      std::shared_lock lock(configsMu);
      std::vector<const echConfig*> collected;
      auto add = [&](const std::string& name) {
        auto it = configs.find(name);
        if (it == configs.end()) return;
        for (const echConfig& c : it->second) {
          collected.push_back(&c);
          ids.emplace_back(name, c.ConfigID);
        }
      };
      if (!pub.configs) {
        for (const auto& [name, l] : configs) add(name);
      } else {
        for (const std::string& name : *pub.configs) add(name);
      }
      auto bin = echConfigList{collected}.MarshalBinary();
      if (!bin) return Wrapf(bin.error(), "marshaling ECH config list: {}", bin.error());
      list = std::move(*bin);
    }
    std::vector<uint64_t> idNumbers;
    for (const auto& [name, id] : ids) idNumbers.push_back(id);
    auto configIDs = [&] {
      std::string out = "[";
      for (size_t i = 0; i < idNumbers.size(); ++i) out += (i ? "," : "") + std::to_string(idNumbers[i]);
      return RawJSON("config_ids", out + "]");
    };

    for (const std::shared_ptr<ECHPublisher>& publisher : pub.loaded) {
      const std::string key = publisher->PublisherKey();
      std::vector<std::string> candidates;
      if (pub.domains) {
        for (const std::string& d : *pub.domains) {
          if (std::find(candidates.begin(), candidates.end(), d) == candidates.end()) candidates.push_back(d);
        }
      } else {
        candidates = in.defaultDomains;
      }
      std::vector<std::string> domains;
      if (!ids.empty()) {
        std::shared_lock lock(configsMu);
        for (const std::string& d : candidates) {
          bool published = true;
          for (const auto& [name, id] : ids) {
            const echConfig* c = nullptr;
            for (const echConfig& held : configs[name]) {
              if (held.ConfigID == id) c = &held;
            }
            if (!c || !c->meta.publications) {
              published = false;
              break;
            }
            auto k = c->meta.publications->find(key);
            if (k == c->meta.publications->end() || !k->second.contains(d)) {
              published = false;
              break;
            }
          }
          if (!published) domains.push_back(d);
        }
      }
      if (domains.empty()) {
        env.logger.Debug(
            "ECH config list already published by publisher for associated domains (or no domains to publish for)",
            {configIDs(), String("publisher", key)});
        continue;
      }
      env.logger.Debug("publishing ECH config list",
                       {String("publisher", key), Strings("domains", domains), configIDs()});
      const auto publishedAt = env.clock->Now();
      Error err = publisher->PublishECHConfigList(*env.ctx, domains, list);
      std::vector<std::string> succeeded;
      bool ok = !err;
      if (err) {
        if (const auto* perDomain = err.As<PublishECHConfigListErrors>()) {
          for (const auto& [domain, derr] : perDomain->errors) {
            env.logger.Error("failed to publish ECH configuration list",
                             {String("publisher", key), String("domain", domain), configIDs(), ErrorField(derr)});
          }
          for (const std::string& d : domains) {
            if (!perDomain->errors.contains(d)) succeeded.push_back(d);
          }
          ok = !succeeded.empty();
        } else {
          env.logger.Error("failed publishing ECH configuration list",
                           {String("publisher", key), Strings("domains", domains), configIDs(), ErrorField(err)});
        }
      } else {
        succeeded = domains;
      }
      if (!ok) {
        env.logger.Error("all domains failed to publish ECH configuration list (see earlier errors)",
                         {String("publisher", key), Strings("domains", domains), configIDs()});
        continue;
      }
      env.logger.Info(std::string("successfully published ECH configuration list for ") +
                          (succeeded.size() == domains.size() ? "all" : "some") + " domains",
                      {String("publisher", key), Strings("domains", succeeded), configIDs()});
      for (const auto& [name, id] : ids) {
        std::string meta;
        {
          std::unique_lock lock(configsMu);
          echConfig* c = nullptr;
          for (echConfig& held : configs[name]) {
            if (held.ConfigID == id) c = &held;
          }
          if (!c) continue;
          if (!c->meta.publications) c->meta.publications.emplace();
          auto& m = (*c->meta.publications)[key];
          for (const std::string& d : succeeded) m[d] = publishedAt;
          meta = c->meta.MarshalJSON();
        }
        if (Error serr = env.storage->Store(*env.ctx, echMetaKey(id), meta)) {
          return Wrapf(serr, "storing updated ECH config metadata: {}", serr);
        }
      }
    }
  }
  return {};
}

}  // namespace orvak::modules::orvaktls

namespace orvak::modules::orvaktls {

const json::Record<ECHDNSPublisher>& ECHDNSPublisher::JsonFields() {
  static const json::Record<ECHDNSPublisher> r{
      json::Field("provider", &ECHDNSPublisher::provider, json::kOmitEmpty, "namespace=dns.providers inline_key=name"),
  };
  return r;
}

ModuleInfo ECHDNSPublisher::OrvakModule() const {
  return {"tls.ech.publishers.dns", [] { return std::make_unique<ECHDNSPublisher>(); }};
}

Error ECHDNSPublisher::Provision(Context& ctx) {
  auto mod = ctx.LoadModule(*this, &ECHDNSPublisher::provider);
  if (!mod) return Wrapf(mod.error(), "loading ECH DNS provider module: {}", mod.error());
  return useProvider(std::move(*mod), ctx.Logger(this));
}

Error ECHDNSPublisher::useProvider(std::shared_ptr<Module> mod, Logger logger) {
  getter_ = dynamic_cast<ranlow::RecordGetter*>(mod.get());
  setter_ = dynamic_cast<ranlow::RecordSetter*>(mod.get());
  if (!getter_ || !setter_) {
    return Errorf("ECH DNS provider module is not an ECH DNS Provider: {}", GetModuleID(*mod));
  }
  providerModule_ = std::move(mod);
  logger_ = std::move(logger);
  return {};
}

std::string ECHDNSPublisher::PublisherKey() const { return GetModuleID(*providerModule_); }

Error ECHDNSPublisher::PublishECHConfigList(const async::Context& ctx, const std::vector<std::string>& domains,
                                            std::string_view config_list) {
  const std::vector<std::string> resolvers = tolvane::RecursiveNameservers(nameservers);
  const auto tlogger = TolvaneLogger(logger_);
  PublishECHConfigListErrors failed;
  for (const std::string& domain : domains) {
    auto zone = tolvane::FindZoneByFQDN(ctx, tlogger, domain, resolvers);
    if (!zone) {
      failed.errors[domain] = Wrapf(zone.error(), "could not determine zone for domain: {} (domain={} nameservers={})",
                                    zone.error(), domain, fmt::join(resolvers, " "));
      continue;
    }
    const std::string relName = ranlow::RelativeName(dns::Fqdn(domain), *zone);
    auto records = getter_->GetRecords(ctx, *zone);
    if (!records) {
      failed.errors[domain] = Wrapf(records.error(),
                                    "unable to get existing DNS records to publish ECH data to HTTPS DNS record: {}",
                                    records.error());
      continue;
    }
    bool nameExists = false, cname = false;
    ranlow::SvcParams params;
    for (const ranlow::Record& rec : *records) {
      const ranlow::RR rr = rec.ToRR();
      if (rr.Name != relName) continue;
      if (rr.Type == "CNAME") {
        logger_.Warn("domain has CNAME record, so unable to publish ECH data to HTTPS record",
                     {String("domain", domain), String("cname_value", rr.Data)});
        cname = true;
        break;
      }
      nameExists = true;
      const ranlow::ServiceBinding* sb = rec.As<ranlow::ServiceBinding>();
      std::optional<ranlow::ServiceBinding> parsed;
      if (!sb && rr.Type == "HTTPS") {
        if (auto p = ranlow::detail::ToServiceBinding(rr)) parsed = std::move(*p);
        sb = parsed ? &*parsed : nullptr;
      }
      if (sb && sb->Scheme == "https" && (sb->Target.empty() || sb->Target == ".")) {
        params = sb->Params;
        break;
      }
    }
    if (cname) continue;
    if (!nameExists) {
      logger_.Warn("domain does not have any existing records, so skipping publication of HTTPS record",
                   {String("domain", domain), String("relative_name", relName), String("zone", *zone)});
      continue;
    }
    params["ech"] = {Base64Encode(config_list)};
    ranlow::ServiceBinding out{.Scheme = "https",
                               .Name = relName,
                               .TTL = std::chrono::minutes(5),
                               .Priority = 2,
                               .Target = ".",
                               .Params = std::move(params)};
    if (auto set = setter_->SetRecords(ctx, *zone, {ranlow::Record(std::move(out))}); !set) {
      failed.errors[domain] = Wrapf(set.error(), "unable to publish ECH data to HTTPS DNS record: {} (zone={} dns_record_name={})",
                                    set.error(), *zone, relName);
    }
  }
  if (!failed.errors.empty()) return failed.ToError();
  return {};
}

void runECHMaintenance(const Logger& logger, const std::function<bool()>& wait, const std::function<Error()>& rotate,
                       const std::function<Error()>& publish) {
  if (Error err = publish()) logger.Error("publication(s) failed", {ErrorField(err)});
  while (wait()) {
    if (Error err = rotate()) {
      logger.Error("rotating ECH configs failed", {ErrorField(err)});
      return;
    }
    if (Error err = publish()) logger.Error("publication(s) failed", {ErrorField(err)});
  }
}

void RegisterECH() { RegisterModule<ECHDNSPublisher>(); }

}  // namespace orvak::modules::orvaktls
