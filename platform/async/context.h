// What blocking library code (the certificate manager, storage, ACME) needs of
// its caller: a cancellation scope carrying values. The core's Context
// implements it, so those libraries never depend on the core.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace orvak::async {

class Context {
 public:
  virtual ~Context() = default;

  virtual bool Done() const = 0;
  // The cancellation error once cancelled, else success.
  virtual Error Err() const = 0;
  // Blocks until cancelled or `timeout` passes; true when cancelled.
  virtual bool WaitFor(std::chrono::nanoseconds timeout) const = 0;
  // The nearest value for `key`, or null.
  virtual const std::any* Value(std::string_view key) const = 0;

 protected:
  Context() = default;
  Context(const Context&) = default;
  Context& operator=(const Context&) = default;
};

// Never cancelled and carrying nothing.
const Context& BackgroundContext();

// The values of `parent`, but never cancelled: what must be released is
// released even after the caller's scope ended. `parent` must outlive it.
class WithoutCancel final : public Context {
 public:
  explicit WithoutCancel(const Context& parent) : parent_(parent) {}

  bool Done() const override { return false; }
  Error Err() const override { return Error(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const override;
  const std::any* Value(std::string_view key) const override { return parent_.Value(key); }

 private:
  const Context& parent_;
};

// The cancellation and values of `parent` plus one value under `key`, which
// hides any value of that key further up. `parent` must outlive it.
class WithValue final : public Context {
 public:
  WithValue(const Context& parent, std::string key, std::any value)
      : parent_(parent), key_(std::move(key)), value_(std::move(value)) {}

  bool Done() const override { return parent_.Done(); }
  Error Err() const override { return parent_.Err(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const override { return parent_.WaitFor(timeout); }
  const std::any* Value(std::string_view key) const override {
    return key == key_ ? &value_ : parent_.Value(key);
  }

 private:
  const Context& parent_;
  std::string key_;
  std::any value_;
};

// Cancelled once Cancel is called, with `err` as its error from then on;
// carries no values.
class CancelContext : public Context {
 public:
  explicit CancelContext(Error err = Error::New("context canceled")) : err_(std::move(err)) {}

  void Cancel();
  bool Done() const override;
  Error Err() const override { return Done() ? err_ : Error(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const override;
  const std::any* Value(std::string_view) const override { return nullptr; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

// Waits `d` unless `ctx` ends first; the context's error in that case.
Error Sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace orvak::async
