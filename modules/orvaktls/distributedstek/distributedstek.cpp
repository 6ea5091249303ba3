#include "modules/orvaktls/distributedstek/distributedstek.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "core/logging.h"
#include "core/orvak.h"
#include "platform/fs/fs.h"

namespace orvak::modules::orvaktls::distributedstek {

namespace {

constexpr std::string_view kTag = "OSTEK1";

void putInt64(std::string& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (i * 8)) & 0xff));
}

int64_t getInt64(std::string_view in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return static_cast<int64_t>(v);
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Any wait for the lock or the storage ends with the configuration.
struct Unlocker {
  tolvane::Storage& storage;
  const Context& ctx;
  ~Unlocker() { (void)storage.Unlock(ctx, kSTEKLock); }
};

// A record is rotated once the time is past its next rotation.
std::chrono::system_clock::time_point dueAfter(std::chrono::system_clock::time_point t) {
  return t + std::chrono::system_clock::duration(1);
}

}  // namespace

std::string encodeSTEK(const distributedSTEK& rec) {
  std::string out(kTag);
  putInt64(out, unixNanos(rec.LastRotation));
  putInt64(out, unixNanos(rec.NextRotation));
  putInt64(out, static_cast<int64_t>(rec.Keys.size()));
  for (const STEK& k : rec.Keys) out.append(reinterpret_cast<const char*>(k.data()), k.size());
  return out;
}

Result<distributedSTEK> decodeSTEK(std::string_view data) {
  if (!data.starts_with(kTag) || data.size() < kTag.size() + 24) {
    return Fail(Errorf("not a STEK record ({} bytes)", data.size()));
  }
  data.remove_prefix(kTag.size());
  distributedSTEK rec;
  rec.LastRotation = fromUnixNanos(getInt64(data));
  rec.NextRotation = fromUnixNanos(getInt64(data.substr(8)));
  const int64_t n = getInt64(data.substr(16));
  data.remove_prefix(24);
  if (n < 0 || static_cast<uint64_t>(n) * sizeof(STEK) != data.size()) {
    return Fail(Errorf("STEK record holds {} bytes of keys where {} keys were announced", data.size(), n));
  }
  rec.Keys.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < rec.Keys.size(); ++i) std::memcpy(rec.Keys[i].data(), data.data() + i * sizeof(STEK), sizeof(STEK));
  return rec;
}

const json::Record<Provider>& Provider::JsonFields() {
  static const json::Record<Provider> r{
      json::Field("storage", &Provider::storage, json::kOmitEmpty, "namespace=orvak.storage inline_key=module"),
  };
  return r;
}

ModuleInfo Provider::OrvakModule() const {
  return {"tls.stek.distributed", [] { return std::make_unique<Provider>(); }};
}

Provider::~Provider() {
  // Nothing rotates once the provider is gone; its task has ended first.
  if (stop_) stop_->CloseAndWait();
}

Error Provider::Provision(Context& ctx) {
  ctx_ = WeakContext(ctx);
  if (!storage.empty()) {
    auto mod = ctx.LoadModule(*this, &Provider::storage);
    if (!mod) return Wrapf(mod.error(), "loading TLS storage module: {}", mod.error());
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (!conv) {
      Error e = Errorf("module {} is not a orvak.StorageConverter", GetModuleID(**mod));
      return Wrapf(e, "creating TLS storage configuration: {}", e);
    }
    auto st = conv->TolvaneStorage();
    if (!st) return Wrapf(st.error(), "creating TLS storage configuration: {}", st.error());
    storage_ = std::move(*st);
    storageModule_ = std::move(*mod);
  } else {
    storage_ = ctx.Storage();
  }
  if (!storage_) return Errorf("creating TLS storage configuration: no storage");
  return {};
}

Result<distributedSTEK> Provider::loadSTEK(const Context& ctx) {
  auto data = storage_->Load(ctx, kSTEKKey);
  if (!data) return Fail(data.error());
  auto rec = decodeSTEK(*data);
  if (!rec) return Fail(Wrapf(rec.error(), "stored STEK record is corrupt: {}", rec.error()));
  return rec;
}

Error Provider::storeSTEK(const Context& ctx, const distributedSTEK& rec) {
  if (Error err = storage_->Store(ctx, kSTEKKey, encodeSTEK(rec))) {
    return Wrapf(err, "storing STEK record: {}", err);
  }
  return {};
}

Result<distributedSTEK> Provider::rotateKeys(const Context& ctx, const distributedSTEK& rec) {
  auto keys = service_->RotateSTEKs(rec.Keys);
  if (!keys) return Fail(keys.error());
  distributedSTEK next;
  next.Keys = std::move(*keys);
  next.LastRotation = service_->clock->Now();
  next.NextRotation = next.LastRotation +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(service_->rotation_interval.ToChrono());
  if (Error err = storeSTEK(ctx, next)) return Fail(err);
  return next;
}

Result<distributedSTEK> Provider::getSTEK(const Context& ctx) {
  if (Error err = storage_->Lock(ctx, kSTEKLock)) return Fail(Wrapf(err, "failed to acquire storage lock: {}", err));
  Unlocker unlock{*storage_, ctx};
  auto rec = loadSTEK(ctx);
  if (!rec) {
    if (!rec.error().Is(fs::kNotExist)) return Fail(Wrapf(rec.error(), "loading STEK: {}", rec.error()));
    auto created = rotateKeys(ctx, distributedSTEK{});
    if (!created) return Fail(Wrapf(created.error(), "creating new STEK: {}", created.error()));
    return created;
  }
  if (service_->clock->Now() > rec->NextRotation) {
    auto rotated = rotateKeys(ctx, *rec);
    if (!rotated) return Fail(Wrapf(rotated.error(), "rotating keys: {}", rotated.error()));
    return rotated;
  }
  return rec;
}

Result<STEKs> Provider::Initialize(SessionTicketService& service) {
  service_ = &service;
  auto rec = getSTEK(ctx_.Lock());
  if (!rec) return Fail(rec.error());
  timer_ = dueAfter(rec->NextRotation);
  return std::move(rec->Keys);
}

std::shared_ptr<STEKChannel> Provider::Next(std::shared_ptr<StopSignal> stop) {
  auto ch = std::make_shared<STEKChannel>(stop);
  stop_ = stop;
  // Waits for another instance's lock end at the stop, whatever becomes of
  // the configuration meanwhile.
  auto [ctx, cancel] = NewContext(ctx_.Lock());
  stop->OnClose(cancel);
  stop->Go([this, ctx = ctx, stop, ch] {
    RunCatchingPanics("distributed STEK rotation", [&] { rotate(ctx, stop, ch); });
  });
  return ch;
}

void Provider::rotate(const Context& ctx, std::shared_ptr<StopSignal> stop, std::shared_ptr<STEKChannel> ch) {
  for (;;) {
    if (!service_->clock->WaitUntil(*stop, timer_)) return;
    auto rec = getSTEK(ctx);
    if (!rec) {
      if (!stop->Closed()) PlainLog(fmt::format("[ERROR] Loading STEK: {}", rec.error()));
      return;  // no more rotations until the service stops
    }
    timer_ = dueAfter(rec->NextRotation);
    if (!ch->Send(std::move(rec->Keys))) return;
  }
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<Provider>(); });
}

}  // namespace orvak::modules::orvaktls::distributedstek
