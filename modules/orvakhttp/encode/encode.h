// On-the-fly response compression (`encode`) and the interfaces that
// content codings plug in through: compressing encoders, and the sidecar
// formats the file server serves ready-compressed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/responsewriter.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::encode {

// A compressing stream. Compressed bytes are appended to the sink given to
// Reset; the caller moves them on to the client, so that compression itself
// never waits on the network.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Ends the stream, appending any trailer.
  virtual orvak::Error Close() = 0;
  // Appends what the compressor holds back, so that the client can decode
  // everything written so far.
  virtual orvak::Error Flush() = 0;
  // Starts a new stream into `sink`; null detaches the encoder.
  virtual void Reset(std::string* sink) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// A content coding that can compress on the fly (namespace http.encoders).
class Encoding {
 public:
  static constexpr std::string_view kInterfaceName = "an HTTP encoding";
  virtual ~Encoding() = default;
  // The token of Accept-Encoding and Content-Encoding; never empty.
  virtual std::string AcceptEncoding() const = 0;
  virtual std::unique_ptr<Encoder> NewEncoder() const = 0;
};

// A ready-compressed sidecar format (namespace http.precompressed).
class Precompressed {
 public:
  virtual ~Precompressed() = default;
  virtual std::string AcceptEncoding() const = 0;
  // Appended to a file's name to give its sidecar's name (".gz").
  virtual std::string Suffix() const = 0;
};

// The request's acceptable codings, best first: by weight, ties broken by
// the order of `prefer`. Codings nobody configured stay in the list.
std::vector<std::string> AcceptedEncodings(const http::Request& r, const std::vector<std::string>& prefer);

// Whether a Cache-Control value lets intermediaries transform the body.
bool isEncodeAllowed(const http::Header& h);

// Whether any element of the Vary fields equals `value`, ignoring case.
bool hasVaryValue(const http::Header& h, std::string_view value);

// A thread-safe free list of encoders of one coding.
class EncoderPool {
 public:
  explicit EncoderPool(std::shared_ptr<const Encoding> enc) : enc_(std::move(enc)) {}
  std::unique_ptr<Encoder> Get();
  void Put(std::unique_ptr<Encoder> e);

 private:
  std::shared_ptr<const Encoding> enc_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Encoder>> free_;
};

// Module `http.handlers.encode`.
class Encode final : public Module,
                     public JSONModule<Encode>,
                     public Provisioner,
                     public Validator,
                     public MiddlewareHandler,
                     public orvakconfig::orvakfile::Unmarshaler {
 public:
  json::ModuleMap EncodingsRaw;
  std::vector<std::string> Prefer;
  int64_t MinLength = 0;
  std::optional<ResponseMatcher> Matcher;
  static const json::Record<Encode>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // encode [<encoder>...] { <encoder> [<settings>]; minimum_length <n>; match {...} }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // What Provision builds from the members above, defaults applied; those
  // members keep what was decoded.
  struct Runtime {
    // Each pool's encoding shares ownership of its module.
    std::map<std::string, std::unique_ptr<EncoderPool>, std::less<>> writerPools;
    std::vector<std::string> preference;
    int64_t minimumLength = 0;  // MinLength, or 512
    ResponseMatcher responseMatcher;  // Matcher, or DefaultMatcher()

    // Adds a pool for the coding `enc` produces.
    orvak::Error addEncoding(std::shared_ptr<const Encoding> enc);
    EncoderPool* pool(std::string_view token) const;
    // Whether the status and header pass the response matcher.
    bool Match(int status, const http::Header& h) const { return responseMatcher.Match(status, h); }
    Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) const;
  };

 private:
  Runtime runtime_;
};

// The default response matcher: compressible Content-Types.
ResponseMatcher DefaultMatcher();

// The writer the encode handler passes down the chain: it decides at the
// first body bytes whether to compress and then streams through the encoder.
class responseWriter final : public ResponseWriterWrapper {
 public:
  responseWriter(http::ResponseWriter& w, const Encode::Runtime& config, std::string encodingName, bool isConnect, bool isHead)
      : ResponseWriterWrapper(w),
        encodingName_(std::move(encodingName)),
        config_(config),
        isConnect_(isConnect),
        head_(isHead) {}
  ~responseWriter() override;

  void WriteHeader(int status) override;
  Task<orvak::Error> Write(std::string_view data) override;
  Task<orvak::Error> Flush() override { return FlushError(); }
  Task<orvak::Error> FlushError();
  // Whole files go through Write while compressing; otherwise to the engine.
  Task<orvak::Error> SendFile(int fd, int64_t offset, int64_t count) override;
  // Commits the response and ends the encoder's stream.
  Task<orvak::Error> Close();

  void disable() { disabled_ = true; }
  bool compressing() const { return w_ != nullptr; }

 private:
  void init();
  // The compression decision, once, from the first bytes (or the length of
  // a whole file) and the response header; then the held status goes out.
  void decide(std::string_view first, int64_t length);
  Task<orvak::Error> drain();
  void release();

  std::string encodingName_;
  std::unique_ptr<Encoder> w_;
  std::string out_;
  const Encode::Runtime& config_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
  bool isConnect_ = false;
  bool disabled_ = false;
  // A HEAD response has no body: the encoder's output is dropped.
  bool head_ = false;
};

// Registers the encode handler, the encoders and the sidecar formats.
void Register();

}  // namespace orvak::modules::orvakhttp::encode
