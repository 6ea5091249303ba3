// `tls.stek.standard`: session ticket keys rotated in memory. The key list
// belongs to the process, so a reload within the interval keeps the keys
// and the new configuration rotates when the old one would have.
#pragma once

#include <chrono>
#include <memory>

#include "core/modules.h"
#include "modules/orvaktls/sessiontickets.h"

namespace orvak::modules::orvaktls::standardstek {

class standardSTEKProvider final : public Module,
                                   public JSONModule<standardSTEKProvider>,
                                   public STEKProvider {
 public:
  static const json::Record<standardSTEKProvider>& JsonFields();
  ~standardSTEKProvider() override;
  ModuleInfo OrvakModule() const override;

  Result<STEKs> Initialize(SessionTicketService& service) override;
  std::shared_ptr<STEKChannel> Next(std::shared_ptr<StopSignal> stop) override;

 private:
  void rotate(std::shared_ptr<StopSignal> stop, std::shared_ptr<STEKChannel> ch);

  SessionTicketService* service_ = nullptr;
  std::chrono::system_clock::time_point timer_;  // when the next rotation is due
  std::shared_ptr<StopSignal> stop_;  // the rotation task runs until it is given
};

// Forgets the process-wide keys and the last rotation, for tests.
void resetProcessKeysForTest();

void Register();

}  // namespace orvak::modules::orvaktls::standardstek
