#include "modules/orvakhttp/intercept/intercept.h"

#include <algorithm>
#include <array>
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
// replacing status code is what the recorder records and streams. A held
// body that outgrows kMaxHeldBody is let go: what is held goes out and the
// rest streams, so the response keeps the length its header gives.
class interceptedResponseHandler final : public http::ResponseWriter {
 public:
  interceptedResponseHandler(const Intercept& ic, http::ResponseWriter& w, std::string* buf,
                             std::shared_ptr<Replacer> repl, const Logger& logger)
      : ic_(ic), w_(w), buf_(buf), replacer_(std::move(repl)), logger_(logger) {
    recorder_ = NewResponseRecorder(w, buf, [this](int, const http::Header&) { return buffer_; });
  }

  http::Header& Header() override { return recorder_->Header(); }
  void WriteHeader(int status) override {
    if (passedThrough_) return;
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
    if (!passedThrough_ && recorder_->Buffered() && buf_->size() + data.size() > kMaxHeldBody) {
      orvak::Error err = co_await passThrough();
      if (err) co_return err;
    }
    if (passedThrough_) co_return co_await w_.Write(data);
    co_return co_await recorder_->Write(data);
  }
  Task<orvak::Error> Flush() override {
    if (passedThrough_) return w_.Flush();
    return recorder_->Flush();
  }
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
    if (!passedThrough_ && recorder_->Buffered() && count >= 0 &&
        buf_->size() + static_cast<uint64_t>(count) > kMaxHeldBody) {
      orvak::Error err = co_await passThrough();
      if (err) co_return err;
    }
    if (passedThrough_) co_return co_await w_.SendFile(fd, offset, count);
    co_return co_await recorder_->SendFile(fd, offset, count);
  }

  ResponseRecorder& recorder() { return *recorder_; }
  // Whether the response outgrew the bound and went to the client as is.
  bool passedThrough() const { return passedThrough_; }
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

  // Sends the held status and bytes; everything after them goes straight
  // to the client.
  Task<orvak::Error> passThrough() {
    passedThrough_ = true;
    logger_.Warn("response too large to hold; passing it through unchanged",
                 {Int("handler", static_cast<int64_t>(handlerIndex_)),
                  Int("max_held_bytes", static_cast<int64_t>(kMaxHeldBody))});
    w_.WriteHeader(recorder_->Status() != 0 ? recorder_->Status() : 200);
    std::string held = std::move(*buf_);
    buf_->clear();
    if (held.empty()) co_return orvak::Error();
    co_return co_await w_.Write(held);
  }

  const Intercept& ic_;
  http::ResponseWriter& w_;
  std::string* buf_;
  std::shared_ptr<Replacer> replacer_;
  const Logger& logger_;
  std::unique_ptr<ResponseRecorder> recorder_;
  bool decided_ = false;
  bool buffer_ = true;  // informational statuses pass on either way
  bool passedThrough_ = false;
  const ResponseHandler* handler_ = nullptr;
  size_t handlerIndex_ = 0;
  int statusCode_ = 0;
};

// The writer the routes of a response handler get. The held response's
// framing fields describe the held body: once the routes send a response
// of their own, those fields go unless the routes set them anew, so a
// body of another length is framed by its own length.
class routesWriter final : public http::ResponseWriterWrapper {
 public:
  explicit routesWriter(http::ResponseWriter& w) : ResponseWriterWrapper(w) {
    for (std::string_view name : kFraming) held_.push_back(copy(w.Header().Values(name)));
  }

  void WriteHeader(int status) override {
    const bool informational = status >= 100 && status <= 199;
    if (!informational && !final_) {
      final_ = true;
      for (size_t i = 0; i < kFraming.size(); ++i) {
        if (!held_[i].empty() && copy(Header().Values(kFraming[i])) == held_[i]) Header().Del(kFraming[i]);
      }
    }
    ResponseWriterWrapper::WriteHeader(status);
  }
  Task<orvak::Error> Write(std::string_view data) override {
    if (!final_) WriteHeader(200);
    return ResponseWriterWrapper::Write(data);
  }
  Task<orvak::Error> SendFile(int fd, int64_t offset, int64_t count) override {
    if (!final_) WriteHeader(200);
    return ResponseWriterWrapper::SendFile(fd, offset, count);
  }

 private:
  static constexpr std::array<std::string_view, 2> kFraming = {"Content-Length", "Transfer-Encoding"};
  static std::vector<std::string> copy(const std::vector<std::string_view>& v) {
    return std::vector<std::string>(v.begin(), v.end());
  }
  std::vector<std::vector<std::string>> held_;
  bool final_ = false;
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
  interceptedResponseHandler rec(*this, w, buf.get(), repl, logger);
  if (orvak::Error err = co_await next.ServeHTTP(rec, r)) co_return err;
  if (rec.passedThrough() || !rec.recorder().Buffered()) co_return orvak::Error();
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
  routesWriter rw(w);
  std::unique_ptr<ResponseRecorder> out = NewResponseRecorder(rw, nullptr, nullptr);
  if (orvak::Error err = co_await chain.ServeHTTP(*out, r)) co_return err;
  if (out->Status() == 0 && held != 0) w.WriteHeader(held);
  if (out->Size() == 0 && !buf->empty()) co_return co_await w.Write(*buf);
  co_return orvak::Error();
}

}  // namespace orvak::modules::orvakhttp::intercept
