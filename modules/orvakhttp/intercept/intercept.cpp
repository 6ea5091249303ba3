#include "modules/orvakhttp/intercept/intercept.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "modules/orvakhttp/routes.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::intercept {

namespace {

// Buffers of held bodies, reused across requests. Large ones are not
// kept, nor more than a few.
class bufferPool {
 public:
  std::unique_ptr<std::string> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<std::string>();
    std::unique_ptr<std::string> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<std::string> b) {
    if (b->capacity() > kKeepCapacity) return;
    b->clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeepCapacity = 64 << 10;
  static constexpr size_t kKeep = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

bufferPool& buffers() {
  static bufferPool pool;
  return pool;
}

// Ends the routes of a response handler.
class emptyHandler final : public Handler {
 public:
  Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return orvak::Error(); }
};

// The writer the next handler gets. The decision for the first final
// status is taken here, before the recorder sees that status, so that a
// replacing status code is what the recorder records and streams.
class interceptedResponseHandler final : public http::ResponseWriter {
 public:
  interceptedResponseHandler(const Intercept& ic, http::ResponseWriter& w, std::string* buf,
                             std::shared_ptr<Replacer> repl)
      : ic_(ic), buf_(buf), replacer_(std::move(repl)) {
    recorder_ = NewResponseRecorder(w, buf, [this](int, const http::Header&) { return buffer_; });
  }

  http::Header& Header() override { return recorder_->Header(); }
  void WriteHeader(int status) override {
    const bool informational = status >= 100 && status <= 199;
    if (!informational && !decided_) {
      decided_ = true;
      decide(status);
      if (statusCode_ != 0) status = statusCode_;
    }
    recorder_->WriteHeader(status);
  }
  Task<orvak::Error> Write(std::string_view data) override {
    if (!decided_) WriteHeader(200);
    if (recorder_->Buffered() && buf_->size() + data.size() > kMaxHeldBody) {
      co_return Errorf("intercepted response body exceeds {} bytes", kMaxHeldBody);
    }
    co_return co_await recorder_->Write(data);
  }
  Task<orvak::Error> Flush() override { return recorder_->Flush(); }
  Task<Result<http::Hijacked>> Hijack() override { return recorder_->Hijack(); }
  orvak::Error Push(std::string_view target, const http::PushOptions& opts) override {
    return recorder_->Push(target, opts);
  }
  orvak::Error SetReadDeadline(http::Deadline d) override { return recorder_->SetReadDeadline(d); }
  orvak::Error SetWriteDeadline(http::Deadline d) override { return recorder_->SetWriteDeadline(d); }
  orvak::Error EnableFullDuplex() override { return recorder_->EnableFullDuplex(); }
  orvak::Error Abort() override { return recorder_->Abort(); }
  Task<orvak::Error> SendFile(int fd, int64_t offset, int64_t count) override {
    if (!decided_) WriteHeader(200);
    return recorder_->SendFile(fd, offset, count);
  }

  // For a next handler that failed with `status` before writing anything:
  // whether a response handler with routes takes the failure as its
  // response. Nothing reaches the recorder.
  ResponseRecorder& recorder() { return *recorder_; }
  const ResponseHandler* handler() const { return handler_; }
  size_t handlerIndex() const { return handlerIndex_; }

 private:
  void decide(int status) {
    for (size_t i = 0; i < ic_.HandleResponse.size(); ++i) {
      const ResponseHandler& rh = ic_.HandleResponse[i];
      if (rh.match && !rh.match->Match(status, recorder_->Header())) continue;
      handler_ = &rh;
      handlerIndex_ = i;
      if (!rh.status_code.empty()) {
        Result<int> code = Atoi(replacer_->ReplaceAll(rh.status_code.String(), ""));
        statusCode_ = code ? *code : 500;
      }
      buffer_ = statusCode_ == 0;
      return;
    }
    buffer_ = false;
  }

  const Intercept& ic_;
  std::string* buf_;
  std::shared_ptr<Replacer> replacer_;
  std::unique_ptr<ResponseRecorder> recorder_;
  bool decided_ = false;
  bool buffer_ = true;  // informational statuses pass on either way
  const ResponseHandler* handler_ = nullptr;
  size_t handlerIndex_ = 0;
  int statusCode_ = 0;
};

}  // namespace

const json::Record<Intercept>& Intercept::JsonFields() {
  static const json::Record<Intercept> r{
      json::Field("handle_response", &Intercept::HandleResponse, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Intercept::OrvakModule() const {
  return {"http.handlers.intercept", [] { return std::make_unique<Intercept>(); }};
}

orvak::Error Intercept::Provision(Context& ctx) {
  for (size_t i = 0; i < HandleResponse.size(); ++i) {
    if (orvak::Error err = HandleResponse[i].Provision(ctx)) {
      return Wrapf(err, "provisioning response handler {}: {}", i, err);
    }
  }
  logger = ctx.Logger();
  return {};
}

Task<orvak::Error> Intercept::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  std::unique_ptr<std::string> buf = buffers().Get();
  struct Release {
    std::unique_ptr<std::string>& b;
    ~Release() { buffers().Put(std::move(b)); }
  } release{buf};

  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();
  interceptedResponseHandler rec(*this, w, buf.get(), repl);
  if (orvak::Error err = co_await next.ServeHTTP(rec, r)) co_return err;
  if (!rec.recorder().Buffered()) co_return orvak::Error();
  const int held = rec.recorder().Status();

  // Held back (or nothing was written at all).
  for (const http::HeaderField& f : rec.Header()) {
    std::string joined;
    for (std::string_view v : rec.Header().Values(f.name)) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(v);
    }
    repl->Set("http.intercept.header." + f.name, std::move(joined));
  }
  repl->Set("http.intercept.status_code", held);
  const ResponseHandler* rh = rec.handler();
  if (!rh) co_return orvak::Error();

  logger.Debug("handling response", {Int("handler", static_cast<int64_t>(rec.handlerIndex()))});
  emptyHandler terminal;
  std::span<const Route> routes;
  if (rh->routes) routes = *rh->routes;
  RouteChain chain(routes, terminal);
  std::unique_ptr<ResponseRecorder> out = NewResponseRecorder(w, nullptr, nullptr);
  if (orvak::Error err = co_await chain.ServeHTTP(*out, r)) co_return err;
  if (out->Status() == 0 && held != 0) w.WriteHeader(held);
  if (out->Size() == 0 && !buf->empty()) co_return co_await w.Write(*buf);
  co_return orvak::Error();
}

}  // namespace orvak::modules::orvakhttp::intercept
