#include "modules/orvaktls/standardstek/standardstek.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/logging.h"

namespace orvak::modules::orvaktls::standardstek {

namespace {

// Shared by every instance of the process.
struct ProcessKeys {
  std::shared_mutex mu;
  STEKs keys;
  std::chrono::system_clock::time_point lastRotation;  // zero until the first
};

ProcessKeys& processKeys() {
  static ProcessKeys* k = new ProcessKeys();
  return *k;
}

}  // namespace

void resetProcessKeysForTest() {
  std::unique_lock lock(processKeys().mu);
  processKeys().keys.clear();
  processKeys().lastRotation = {};
}

const json::Record<standardSTEKProvider>& standardSTEKProvider::JsonFields() {
  static const json::Record<standardSTEKProvider> r{};
  return r;
}

ModuleInfo standardSTEKProvider::OrvakModule() const {
  return {"tls.stek.standard", [] { return std::make_unique<standardSTEKProvider>(); }};
}

standardSTEKProvider::~standardSTEKProvider() {
  // Nothing rotates once the provider is gone; its task has ended first.
  if (stop_) stop_->CloseAndWait();
}

Result<STEKs> standardSTEKProvider::Initialize(SessionTicketService& service) {
  service_ = &service;
  const std::chrono::nanoseconds interval = service.rotation_interval;
  ProcessKeys& pk = processKeys();
  std::unique_lock lock(pk.mu);
  const auto now = service.clock->Now();
  if (pk.lastRotation == std::chrono::system_clock::time_point{} || now - pk.lastRotation > interval) {
    auto next = service.RotateSTEKs(pk.keys);
    if (!next) {
      pk.keys.clear();
      return Fail(next.error());
    }
    pk.keys = std::move(*next);
    pk.lastRotation = now;
  }
  timer_ = pk.lastRotation + std::chrono::duration_cast<std::chrono::system_clock::duration>(interval);
  return pk.keys;
}

std::shared_ptr<STEKChannel> standardSTEKProvider::Next(std::shared_ptr<StopSignal> stop) {
  auto ch = std::make_shared<STEKChannel>(stop);
  stop_ = stop;
  stop->Go([this, stop, ch] {
    RunCatchingPanics("standard STEK rotation", [&] { rotate(stop, ch); });
  });
  return ch;
}

void standardSTEKProvider::rotate(std::shared_ptr<StopSignal> stop, std::shared_ptr<STEKChannel> ch) {
  const auto interval =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(service_->rotation_interval.ToChrono());
  ProcessKeys& pk = processKeys();
  for (;;) {
    if (!service_->clock->WaitUntil(*stop, timer_)) return;
    const auto fired = service_->clock->Now();
    STEKs current;
    {
      std::shared_lock lock(pk.mu);
      current = pk.keys;
    }
    auto next = service_->RotateSTEKs(current);
    if (!next) {
      PlainLog(fmt::format("[ERROR] Generating STEK: {}", next.error()));
      return;  // no more rotations until the service stops
    }
    {
      std::unique_lock lock(pk.mu);
      pk.keys = *next;
      pk.lastRotation = fired;
    }
    if (!ch->Send(std::move(*next))) return;
    timer_ = fired + interval;
  }
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<standardSTEKProvider>(); });
}

}  // namespace orvak::modules::orvaktls::standardstek
