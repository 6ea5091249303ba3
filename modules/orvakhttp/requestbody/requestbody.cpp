#include "modules/orvakhttp/requestbody/requestbody.h"

#include <cstring>

#include "modules/orvakhttp/vars.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp::requestbody {

namespace {

// Turns the capped reader's kBodyTooLarge into a 413, so that a handler
// that passes read errors on answers with it.
class errorWrapper final : public http::Body {
 public:
  explicit errorWrapper(std::shared_ptr<http::Body> inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    Result<size_t> n = co_await inner_->Read(buf);
    if (!n && n.error().Is(http::kBodyTooLarge)) co_return Fail(orvak::Error(StatusError(413, n.error())));
    co_return n;
  }
  orvak::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<http::Body> inner_;
};

// A body over fixed text whose Close does nothing.
class textBody final : public http::Body {
 public:
  explicit textBody(std::string text) : text_(std::move(text)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (pos_ >= text_.size()) co_return Fail(orvak::Error::Of(http::kEOF));
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

const json::Record<RequestBody>& RequestBody::JsonFields() {
  static const json::Record<RequestBody> r{
      json::Field("max_size", &RequestBody::MaxSize, json::kOmitEmpty),
      json::Field("read_timeout", &RequestBody::ReadTimeout, json::kOmitEmpty),
      json::Field("write_timeout", &RequestBody::WriteTimeout, json::kOmitEmpty),
      json::Field("set", &RequestBody::Set, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo RequestBody::OrvakModule() const {
  return {"http.handlers.request_body", [] { return std::make_unique<RequestBody>(); }};
}

orvak::Error RequestBody::Provision(Context& ctx) {
  logger = ctx.Logger();
  return {};
}

Task<orvak::Error> RequestBody::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  if (!Set.empty()) {
    if (r.body) {
      if (orvak::Error err = r.body->Close()) co_return err;
    }
    std::shared_ptr<Replacer> repl = ReplacerOf(r);
    std::string text = repl ? repl->ReplaceAll(Set, "") : Set;
    r.content_length = static_cast<int64_t>(text.size());
    r.body = std::make_shared<textBody>(std::move(text));
  }
  const bool hasBody = r.body && r.body != http::NoBody();
  // Cleared once the chain returns: a body read later has no response to
  // mark any more.
  auto live = std::make_shared<http::ResponseWriter*>(&w);
  if (hasBody) {
    if (MaxSize > 0) {
      // Past the cap the rest of the body is not worth reading: the
      // connection closes after the response.
      auto exceeded = [live] {
        if (*live) (*live)->Header().Set("Connection", "close");
      };
      r.body = std::make_shared<errorWrapper>(http::MaxBytesBody(std::move(r.body), MaxSize, exceeded));
    }
    const auto now = std::chrono::steady_clock::now();
    if (ReadTimeout.count() > 0) {
      if (orvak::Error err = w.SetReadDeadline(now + ReadTimeout)) {
        logger.Error("could not set read deadline", {ErrorField(err)});
      }
    }
    if (WriteTimeout.count() > 0) {
      if (orvak::Error err = w.SetWriteDeadline(now + WriteTimeout)) {
        logger.Error("could not set write deadline", {ErrorField(err)});
      }
    }
  }
  orvak::Error err = co_await next.ServeHTTP(w, r);
  *live = nullptr;
  co_return err;
}

}  // namespace orvak::modules::orvakhttp::requestbody
