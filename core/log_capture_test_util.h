// Test helper: a log writer module that keeps what it is given in memory,
// per destination name, and counts opens and closes. Registered only by the
// test binaries that include this header:
//
//   {"output": "capture", "name": "a"}   writer key "capture:a#<generation>"
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "core/modules.h"
#include "platform/json/fields.h"

namespace orvak::testing_log {

// One destination's bytes and history.
struct Destination {
  std::mutex mu;
  std::string data;
  int opens = 0;
  int closes = 0;
  bool closed = false;
  int writes_after_close = 0;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      if (nl == std::string::npos) nl = data.size();
      out.push_back(data.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu);
    data.clear();
  }
};

struct Destinations {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::shared_ptr<Destination>>> all;  // generation, destination

  static Destinations& Get() {
    static Destinations* d = new Destinations();
    return *d;
  }
  std::pair<int, std::shared_ptr<Destination>> Current(const std::string& name) {
    std::lock_guard lock(mu);
    auto& e = all[name];
    if (!e.second) e.second = std::make_shared<Destination>();
    return e;
  }
};

inline std::shared_ptr<Destination> Dest(const std::string& name) { return Destinations::Get().Current(name).second; }

// Starts a destination afresh. Its writer key changes too, so a writer still
// pooled from an earlier test (or an earlier repetition) is not shared.
inline void Fresh(std::initializer_list<std::string> names) {
  Destinations& d = Destinations::Get();
  std::lock_guard lock(d.mu);
  for (const auto& name : names) {
    auto& e = d.all[name];
    ++e.first;
    e.second = std::make_shared<Destination>();
  }
}

class CaptureLogWriter final : public LogWriter {
 public:
  explicit CaptureLogWriter(std::shared_ptr<Destination> d) : d_(std::move(d)) {}
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(d_->mu);
    if (d_->closed) {
      ++d_->writes_after_close;
      return {};
    }
    d_->data.append(bytes);
    return {};
  }
  Error Close() override {
    std::lock_guard lock(d_->mu);
    d_->closed = true;
    ++d_->closes;
    return {};
  }

 private:
  std::shared_ptr<Destination> d_;
};

class CaptureWriter final : public Module, public JSONModule<CaptureWriter>, public WriterOpener {
 public:
  std::string name;
  bool fail = false;  // OpenWriter fails with "refused"
  static const json::Record<CaptureWriter>& JsonFields() {
    static const json::Record<CaptureWriter> r{json::Field("name", &CaptureWriter::name),
                                               json::Field("fail", &CaptureWriter::fail)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"orvak.logging.writers.capture", [] { return std::make_unique<CaptureWriter>(); }};
  }
  Result<std::shared_ptr<LogWriter>> OpenWriter() override {
    if (fail) return Fail(Errorf("refused"));
    auto d = Dest(name);
    {
      std::lock_guard lock(d->mu);
      ++d->opens;
      d->closed = false;
    }
    return std::make_shared<CaptureLogWriter>(d);
  }
  std::string String() const override { return "capture " + name; }
  std::string WriterKey() const override {
    return "capture:" + name + "#" + std::to_string(Destinations::Get().Current(name).first);
  }
};

inline void RegisterCaptureWriter() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterLoggingModules();
    RegisterModule<CaptureWriter>();
  });
}

// The JSON of a writer member for a capture destination.
inline std::string CaptureJSON(const std::string& name) {
  return R"({"output":"capture","name":")" + name + R"("})";
}

// A configuration's logs, opened from the JSON of its `logging` member;
// cancelled (releasing its writers) by Cancel or at the end of the scope.
class OpenedLogs {
 public:
  explicit OpenedLogs(std::string_view logging_json) : cfg_(std::make_shared<Config>()) {
    cfg_->logging = std::make_shared<Logging>();
    if (Error err = json::Unmarshal(logging_json, *cfg_->logging)) {
      err_ = err;
      return;
    }
    auto [ctx, cancel] = NewContextForConfig(Context(), cfg_);
    ctx_ = ctx;
    cancel_ = cancel;
    err_ = cfg_->logging->openLogs(ctx_);
  }
  ~OpenedLogs() { Cancel(); }
  OpenedLogs(const OpenedLogs&) = delete;
  OpenedLogs& operator=(const OpenedLogs&) = delete;

  void Cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)(Error());
  }
  const Error& err() const { return err_; }
  Logging& logging() { return *cfg_->logging; }
  Context& ctx() { return ctx_; }

 private:
  std::shared_ptr<Config> cfg_;
  Context ctx_;
  CancelCauseFunc cancel_;
  Error err_;
};

}  // namespace orvak::testing_log
