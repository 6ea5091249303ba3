// `tls.stek.distributed`: session ticket keys kept in storage, so that every
// instance sharing the storage encrypts and accepts the same tickets. The
// record is read and rotated under the storage lock "stek_check"; every
// instance aims its timer at the record's next rotation, the first to take
// the lock after it rotates, and the others adopt what it stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvaktls/sessiontickets.h"
#include "tolvane/storage.h"

namespace orvak::modules::orvaktls::distributedstek {

inline constexpr std::string_view kSTEKKey = "stek/stek.bin";
inline constexpr std::string_view kSTEKLock = "stek_check";

// The shared record.
struct distributedSTEK {
  STEKs Keys;
  std::chrono::system_clock::time_point LastRotation;
  std::chrono::system_clock::time_point NextRotation;
};

// The stored form: a tag, the two times as Unix nanoseconds, the key count
// and the keys. Shared by every instance, so it does not change lightly.
std::string encodeSTEK(const distributedSTEK& rec);
Result<distributedSTEK> decodeSTEK(std::string_view data);

class Provider final : public Module, public JSONModule<Provider>, public Provisioner, public STEKProvider {
 public:
  json::RawMessage storage;  // orvak.storage, named in `module`
  static const json::Record<Provider>& JsonFields();
  ~Provider() override;
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;

  Result<STEKs> Initialize(SessionTicketService& service) override;
  std::shared_ptr<STEKChannel> Next(std::shared_ptr<StopSignal> stop) override;

  // The record, created or rotated when due; waits for the lock and the
  // storage until `ctx` ends.
  Result<distributedSTEK> getSTEK(const Context& ctx);

 private:
  Result<distributedSTEK> loadSTEK(const Context& ctx);
  Error storeSTEK(const Context& ctx, const distributedSTEK& rec);
  Result<distributedSTEK> rotateKeys(const Context& ctx, const distributedSTEK& rec);
  void rotate(const Context& ctx, std::shared_ptr<StopSignal> stop, std::shared_ptr<STEKChannel> ch);

  std::shared_ptr<tolvane::Storage> storage_;
  std::shared_ptr<Module> storageModule_;
  SessionTicketService* service_ = nullptr;
  std::chrono::system_clock::time_point timer_;
  WeakContext ctx_;
  std::shared_ptr<StopSignal> stop_;  // the rotation task runs until it is given
};

void Register();

}  // namespace orvak::modules::orvaktls::distributedstek
