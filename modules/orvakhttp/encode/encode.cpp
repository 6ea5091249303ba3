/*
 * Compresses response bodies on the fly with a coding the client accepts, and reads the `encode`
 * directive that configures this. Provision builds one encoder pool per coding; for each request,
 * ServeHTTP picks the first accepted coding that has a pool and wraps the writer. The wrapper
 * holds the status back until the first body bytes, a file send or Close, because compression
 * changes the header. Encoders append to an in-memory buffer, which is then sent on to the wrapped
 * writer. Close has to run at the end, to commit a held status and send the encoder's last bytes.
 */
#include "modules/orvakhttp/encode/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "modules/orvakhttp/encode/encoders.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/http/content_type.h"
#include "platform/http/errors.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp::encode {

namespace {

// A decimal Content-Length above `min`.
bool LongerThan(const http::Header& h, int64_t min) {
  std::string_view cl = h.Get("Content-Length");
  if (cl.empty()) return false;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  // The whole value must be a number: "600" passes a minimum of 512, while "512" does not, nor
  // does "600, 600", where parsing stops at the comma. An overflowing value sets ec and counts as
  // not longer.
  return ec == std::errc() && p == cl.data() + cl.size() && n > min;
}

struct encodingPreference {
  std::string encoding;
  // Stays 1 when the weight is missing, malformed or outside 0 to 1, so "gzip;q=abc" ranks as
  // plain "gzip".
  double q = 1;
  // Listed codings get 1 or more, so at equal weight an unlisted one sorts behind them.
  int preferOrder = -1;
};

}  // namespace

std::vector<std::string> AcceptedEncodings(const http::Request& r, const std::vector<std::string>& prefer) {
  std::string_view accept = r.header.Get("Accept-Encoding");
  if (accept.empty()) return {};
  const bool websocket = !r.header.Get("Sec-WebSocket-Key").empty();
  std::vector<encodingPreference> prefs;
  // Running up to and including size() lets a trailing comma yield one last empty element; size()
  // + 1 is the value that ends the loop. An empty name does no harm later, as addEncoding refuses
  // empty tokens and no pool can match it.
  for (size_t start = 0; start <= accept.size();) {
    size_t comma = accept.find(',', start);
    std::string_view elem = accept.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? accept.size() + 1 : comma + 1;

    encodingPreference p;
    size_t semi = elem.find(';');
    p.encoding = ToLowerASCII(TrimSpace(elem.substr(0, semi)));
    if (semi != std::string_view::npos) {
      std::string_view rest = elem.substr(semi + 1);
      // Just the first parameter is looked at: "gzip;level=1;q=0.1" keeps weight 1.
      std::string param = ToLowerASCII(TrimSpace(rest.substr(0, rest.find(';'))));
      if (param.starts_with("q=")) {
        float q = 0;
        const char* b = param.data() + 2;
        const char* e = param.data() + param.size();
        auto [ptr, ec] = std::from_chars(b, e, q);
        if (ec == std::errc() && ptr == e && q >= 0 && q <= 1) p.q = q;
      }
    }
    // A weight of zero is a refusal, so the coding must leave the list instead of sorting last.
    if (p.q < 0.00001) continue;
    if (websocket && p.encoding != "identity") continue;
    auto it = std::find(prefer.begin(), prefer.end(), p.encoding);
    // Earlier entries get larger numbers: with prefer {zstd, gzip}, zstd gets 2 - 0 = 2 and gzip 2
    // - 1 = 1.
    if (it != prefer.end()) p.preferOrder = static_cast<int>(prefer.size() - (it - prefer.begin()));
    prefs.push_back(std::move(p));
  }
  // Weight decides first and preferOrder only breaks ties. Being stable, the sort leaves codings
  // equal in both in the order the client sent them.
  std::stable_sort(prefs.begin(), prefs.end(), [](const encodingPreference& a, const encodingPreference& b) {
    if (std::abs(a.q - b.q) < 0.00001) return a.preferOrder > b.preferOrder;
    return a.q > b.q;
  });
  std::vector<std::string> out;
  out.reserve(prefs.size());
  for (auto& p : prefs) out.push_back(std::move(p.encoding));
  return out;
}

// Applied twice: ServeHTTP asks it about the request, init about the response. Either side can
// thus prevent compression.
bool isEncodeAllowed(const http::Header& h) {
  return h.Get("Cache-Control").find("no-transform") == std::string_view::npos;
}

bool hasVaryValue(const http::Header& h, std::string_view value) {
  for (std::string_view line : h.Values("Vary")) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      if (http::EqualFold(TrimSpace(line.substr(0, comma)), value)) return true;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Hands out a returned encoder if there is one, else a new one, built outside the lock so that
// other requests need not wait. The caller must Reset it onto a sink before writing.
std::unique_ptr<Encoder> EncoderPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Encoder> e = std::move(free_.back());
      free_.pop_back();
      return e;
    }
  }
  return enc_->NewEncoder();
}

void EncoderPool::Put(std::unique_ptr<Encoder> e) {
  // The old sink is the out_ string of a responseWriter that is about to go away, so the encoder
  // must let go of it before another request can take it. `e` must not be null.
  e->Reset(nullptr);
  std::lock_guard lock(mu_);
  free_.push_back(std::move(e));
}

ResponseMatcher DefaultMatcher() {
  static const std::vector<std::string> kTypes{
      "application/atom+xml*",
      "application/eot*",
      "application/font*",
      "application/geo+json*",
      "application/graphql+json*",
      "application/graphql-response+json*",
      "application/javascript*",
      "application/json*",
      "application/ld+json*",
      "application/manifest+json*",
      "application/opentype*",
      "application/otf*",
      "application/rss+xml*",
      "application/truetype*",
      "application/ttf*",
      "application/vnd.api+json*",
      "application/vnd.ms-fontobject*",
      "application/wasm*",
      "application/x-httpd-cgi*",
      "application/x-javascript*",
      "application/x-opentype*",
      "application/x-otf*",
      "application/x-perl*",
      "application/x-protobuf*",
      "application/x-ttf*",
      "application/xhtml+xml*",
      "application/xml*",
      "font/ttf*",
      "font/otf*",
      "image/svg+xml*",
      "image/vnd.microsoft.icon*",
      "image/x-icon*",
      "multipart/bag*",
      "multipart/mixed*",
      "text/*",
  };
  ResponseMatcher m;
  m.headers = HeaderConditions{{"Content-Type", kTypes}};
  return m;
}

const json::Record<Encode>& Encode::JsonFields() {
  static const json::Record<Encode> r{
      json::Field("encodings", &Encode::EncodingsRaw, json::kOmitEmpty, "namespace=http.encoders"),
      json::Field("prefer", &Encode::Prefer, json::kOmitEmpty),
      json::Field("minimum_length", &Encode::MinLength, json::kOmitEmpty),
      json::Field("match", &Encode::Matcher, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Encode::OrvakModule() const {
  return {"http.handlers.encode", [] { return std::make_unique<Encode>(); }};
}

orvak::Error Encode::Runtime::addEncoding(std::shared_ptr<const Encoding> enc) {
  // Pools are keyed by the coding's token, not by the module's name, since tokens are what
  // Accept-Encoding is matched against. It is read before `enc` is moved into the pool.
  std::string token = enc->AcceptEncoding();
  if (token.empty()) return Errorf("encoder does not specify an Accept-Encoding value");
  if (writerPools.contains(token)) return Errorf("encoder already added: {}", token);
  writerPools.emplace(token, std::make_unique<EncoderPool>(std::move(enc)));
  return {};
}

orvak::Error Encode::Provision(Context& ctx) {
  auto loaded = ctx.LoadModuleAs<const Encoding>(*this, &Encode::EncodingsRaw);
  if (!loaded) return Wrapf(loaded.error(), "loading encoder modules: {}", loaded.error());
  // Built in a local and moved in at the end, so a failing module leaves runtime_ as it was.
  Runtime rt;
  for (auto& [name, enc] : *loaded) {
    if (orvak::Error err = rt.addEncoding(enc)) return Wrapf(err, "adding encoding {}: {}", name, err);
  }
  rt.preference = Prefer;
  rt.minimumLength = MinLength == 0 ? 512 : MinLength;
  rt.responseMatcher = Matcher ? *Matcher : DefaultMatcher();
  runtime_ = std::move(rt);
  return {};
}

// Needs Provision to have run, as it checks Prefer against the pools built there. The views in
// `seen` point into Prefer, which must not change during the loop.
orvak::Error Encode::Validate() {
  std::vector<std::string_view> seen;
  for (const std::string& p : Prefer) {
    if (!runtime_.writerPools.contains(p)) return Errorf("encoding {} not enabled", p);
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) return Errorf("encoding {} is duplicated in prefer", p);
    seen.push_back(p);
  }
  return {};
}

EncoderPool* Encode::Runtime::pool(std::string_view token) const {
  auto it = writerPools.find(token);
  return it == writerPools.end() ? nullptr : it->second.get();
}

Task<orvak::Error> Encode::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  return runtime_.ServeHTTP(w, r, next);
}

Task<orvak::Error> Encode::Runtime::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) const {
  // Lives in this coroutine's frame, so the wrapper stays valid across every co_await of the
  // handler behind it. It stays empty when no coding fits, and the handler then gets the original
  // writer.
  std::optional<responseWriter> rw;
  if (!writerPools.empty() && isEncodeAllowed(r.header)) {
    for (const std::string& token : AcceptedEncodings(r, preference)) {
      if (!pool(token)) continue;
      rw.emplace(w, *this, token, r.method == "CONNECT", r.method == "HEAD");
      // Undo the suffix our ETags carry, so that the handler behind us can
      // compare the client's tag with its own.
      std::string inm(r.header.Get("If-None-Match"));
      // With gzip chosen, the tag "abc-gzip" becomes "abc" inside its quotes. Weak tags are left
      // alone because init adds no suffix to them.
      if (!inm.empty() && !inm.starts_with("W/")) {
        const std::string suffix = "-" + token + "\"";
        if (inm.ends_with(suffix)) inm = inm.substr(0, inm.size() - suffix.size()) + "\"";
        r.header.Set("If-None-Match", inm);
      }
      break;
    }
  }
  if (!rw) co_return co_await next.ServeHTTP(w, r);
  orvak::Error err = co_await next.ServeHTTP(*rw, r);
  // The error handler writes its own response; it must go out plain.
  if (err) rw->disable();
  // Runs on the error path too: without it a held status would never go out and a started stream
  // would lack its end. The value returned stays the handler's error.
  co_await rw->Close();
  co_return err;
}

// Returns the encoder to its pool when the request ends without Close having run; after Close
// there is nothing left to release.
responseWriter::~responseWriter() { release(); }

void responseWriter::release() {
  if (!w_) return;
  if (EncoderPool* p = config_.pool(encodingName_)) {
    p->Put(std::move(w_));
  }
  w_.reset();
}

// Records the status and usually sends nothing, so that init can still edit the header.
// Informational statuses, a successful CONNECT and calls after the commit are passed on at once.
void responseWriter::WriteHeader(int status) {
  statusCode_ = status;
  http::Header& h = Header();
  // Added here because init skips 304, while caches still need to know that the response depends
  // on Accept-Encoding.
  if (status == 304 && !hasVaryValue(h, "Accept-Encoding")) h.Add("Vary", "Accept-Encoding");
  if (wroteHeader_) {
    Unwrap().WriteHeader(status);
    return;
  }
  // Marking the header as written makes decide return early, so tunnel bytes are never compressed.
  if (isConnect_ && status >= 200 && status <= 299) {
    Unwrap().WriteHeader(status);
    wroteHeader_ = true;
    return;
  }
  // wroteHeader_ stays false, as the final status is still to come.
  if (status >= 100 && status <= 199) Unwrap().WriteHeader(status);
}

// Turns compression on if the response qualifies. All checks come before the first header change,
// so a response that stays plain keeps its header intact; afterwards w_ being set is what tells
// Write to compress.
void responseWriter::init() {
  if (disabled_) return;
  http::Header& h = Header();
  if (!h.Get("Content-Encoding").empty()) return;
  if (!isEncodeAllowed(h)) return;
  // Ranges count bytes of the identity body, and bodiless statuses have
  // nothing to compress: both stay as they are.
  if (statusCode_ == 206 || h.Has("Content-Range") || statusCode_ == 204 || statusCode_ == 304) return;
  if (!config_.Match(statusCode_, h)) return;
  EncoderPool* p = config_.pool(encodingName_);
  if (!p) return;
  w_ = p->Get();
  w_->Reset(&out_);
  // The length and the range support described the uncompressed body and would mislead the client
  // once the bytes change.
  h.Del("Content-Length");
  h.Set("Content-Encoding", encodingName_);
  if (!hasVaryValue(h, "Accept-Encoding")) h.Add("Vary", "Accept-Encoding");
  h.Del("Accept-Ranges");
  std::string etag(h.Get("Etag"));
  if (!etag.empty() && !etag.starts_with("W/")) {
    // "abc" becomes "abc-gzip" inside the quotes, so the compressed form has a tag of its own;
    // ServeHTTP removes the suffix when the client sends it back.
    if (etag.ends_with('"')) etag.pop_back();
    h.Set("Etag", etag + "-" + encodingName_ + "\"");
  }
}

void responseWriter::decide(std::string_view first, int64_t length) {
  if (wroteHeader_) return;
  if (config_.minimumLength > 0) {
    // Either the first piece or the declared length is enough. With a minimum of 512, a first
    // write of 100 bytes compresses if Content-Length is 5000; without that header the whole
    // response goes plain, since the choice is not revisited.
    const bool long_enough =
        length > config_.minimumLength || LongerThan(Header(), config_.minimumLength);
    if (long_enough) {
      // The type must be sniffed before init: the matcher tests it, and later only compressed
      // bytes would be left to sniff. SendFile passes no bytes, so nothing is sniffed there.
      if (!Header().Has("Content-Type") && !first.empty()) {
        Header().Set("Content-Type", http::DetectContentType(first.substr(0, 512)));
      }
      init();
    }
  }
  if (statusCode_ != 0) Unwrap().WriteHeader(statusCode_);
  wroteHeader_ = true;
}

// Sends what the encoder has produced and empties the buffer even if the write fails. For HEAD the
// bytes are dropped.
Task<orvak::Error> responseWriter::drain() {
  if (out_.empty() || head_) {
    out_.clear();
    co_return orvak::Error();
  }
  orvak::Error err = co_await Unwrap().Write(out_);
  out_.clear();
  co_return err;
}

Task<orvak::Error> responseWriter::Write(std::string_view data) {
  // Returning before decide keeps an empty write from settling the compression choice.
  if (data.empty()) co_return orvak::Error();
  if (isConnect_ && !wroteHeader_ && statusCode_ == 0) WriteHeader(200);
  decide(data, static_cast<int64_t>(data.size()));
  if (!w_) co_return co_await Unwrap().Write(data);
  Result<size_t> n = w_->Write(data);
  if (!n) co_return n.error();
  // Small compressed pieces wait in the buffer; the client gets them in
  // reasonable chunks, or at the next flush.
  if (out_.size() < 16384) co_return orvak::Error();
  co_return co_await drain();
}

Task<orvak::Error> responseWriter::SendFile(int fd, int64_t offset, int64_t count) {
  // This commits the header even when the call then answers kNotSupported. The Write calls that
  // follow find the decision made and the encoder ready.
  decide({}, count);
  // The caller copies the file through Write instead.
  if (w_) co_return orvak::Error::Of(http::kNotSupported);
  co_return co_await Unwrap().SendFile(fd, offset, count);
}

Task<orvak::Error> responseWriter::FlushError() {
  if (isConnect_ && !wroteHeader_ && statusCode_ == 0) WriteHeader(200);
  // Flushing before any body must not force the choice, so the held status keeps waiting.
  if (!wroteHeader_) co_return orvak::Error();
  if (w_) {
    // The order matters: the encoder first releases what it holds into out_, then that goes to the
    // wrapped writer, and only then is that writer flushed.
    if (orvak::Error err = w_->Flush()) co_return err;
    if (orvak::Error err = co_await drain()) co_return err;
  }
  co_return co_await Unwrap().Flush();
}

Task<orvak::Error> responseWriter::Close() {
  if (!wroteHeader_) {
    // No body bytes arrived, so only a declared length can qualify. A HEAD response with a large
    // Content-Length thus gets the header changes a compressed body would bring.
    if (LongerThan(Header(), config_.minimumLength)) init();
    if (statusCode_ != 0) Unwrap().WriteHeader(statusCode_);
    wroteHeader_ = true;
  }
  orvak::Error err;
  if (w_) {
    // Closing appends the trailer to out_, so drain must follow, and release comes last because it
    // detaches the encoder. The buffer is drained even if closing failed, and the first error is
    // the one kept.
    err = w_->Close();
    if (orvak::Error derr = co_await drain(); !err) err = derr;
    release();
  }
  co_return err;
}

orvak::Error Encode::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the directive name
  std::vector<std::string> names = d.RemainingArgs();
  bool haveMatch = false;
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string name = d.Val();
    if (name == "match") {
      if (haveMatch) return d.Errf("matcher is defined more than once: {}", "match");
      std::map<std::string, ResponseMatcher> defs;
      orvakconfig::orvakfile::Dispenser seg = d.NewFromNextSegment();
      if (orvak::Error err = ParseNamedResponseMatcher(seg, defs)) return err;
      Matcher = defs["match"];
      haveMatch = true;
    } else if (name == "minimum_length") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string v = d.Val();
      if (d.NextArg()) return d.ArgErr();
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The entire argument must be a number, so "512k" is refused.
      if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) {
        return Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", v);
      }
      MinLength = n;
    } else {
      const std::string id = "http.encoders." + name;
      Result<std::unique_ptr<orvakconfig::orvakfile::Unmarshaler>> um = orvakconfig::orvakfile::UnmarshalModule(d, id);
      if (!um) return um.error();
      const auto* mod = dynamic_cast<const Module*>(um->get());
      if (!dynamic_cast<const Encoding*>(um->get())) {
        return Errorf("module {} is not an HTTP encoding; is {}", id, TypeLiteral(typeid(**um)));
      }
      Result<std::string> enc = orvakconfig::httporvakfile::MarshalModule(*mod);
      if (!enc) return d.WrapErr(enc.error());
      EncodingsRaw[name] = json::RawMessage{std::move(*enc)};
      // Encoders in the block enter Prefer before those on the directive line: `encode zstd { gzip
      // }` prefers gzip, then zstd. One named in both places is listed twice, which Validate
      // rejects.
      Prefer.push_back(name);
    }
  }
  // Applies as well to a block that sets only minimum_length or match; zstd then wins ties.
  if (names.empty() && EncodingsRaw.empty()) names = {"zstd", "gzip"};
  for (const std::string& name : names) {
    const std::string id = "http.encoders." + name;
    Result<ModuleInfo> info = GetModule(id);
    if (!info) return Wrapf(info.error(), "finding encoder module '{}': {}", id, info.error());
    // The instance serves only to check the type; the configuration stored is an empty object,
    // leaving the module's own defaults.
    std::unique_ptr<Module> m = info->New();
    if (!dynamic_cast<const Encoding*>(m.get())) return Errorf("module {} is not an HTTP encoding", id);
    EncodingsRaw[name] = json::RawMessage{"{}"};
    Prefer.push_back(name);
  }
  return {};
}

void Register() {
  orvakconfig::httporvakfile::RegisterHandlerModule<Encode>("encode");
  RegisterModule<Gzip>();
  RegisterModule<Zstd>();
  RegisterModule<GzipPrecompressed>();
  RegisterModule<ZstdPrecompressed>();
  RegisterModule<BrotliPrecompressed>();
}

}  // namespace orvak::modules::orvakhttp::encode
