#include "modules/orvakhttp/encode/encoders.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <charconv>

#include "platform/http/header.h"

namespace orvak::modules::orvakhttp::encode {

namespace {

constexpr int kGzipMin = -3;
constexpr int kGzipMax = 9;

// The plain decimal conversion of config-file integers, with the error the
// config files report as it is.
Result<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

class gzipEncoder final : public Encoder {
 public:
  explicit gzipEncoder(int level) : level_(level) {}
  ~gzipEncoder() override {
    if (open_) deflateEnd(&z_);
  }

  void Reset(std::string* sink) override {
    sink_ = sink;
    if (!open_) {
      z_ = {};
      // -2 and -3 ask for strategies of their own; the rest are levels.
      int lvl = level_;
      int strategy = Z_DEFAULT_STRATEGY;
      if (level_ == -2) {
        lvl = 1;
        strategy = Z_HUFFMAN_ONLY;
      } else if (level_ == -3) {
        lvl = 1;
        strategy = Z_FIXED;
      }
      deflateInit2(&z_, lvl, Z_DEFLATED, 15 + 16, 8, strategy);
      open_ = true;
    } else {
      deflateReset(&z_);
    }
  }

  Result<size_t> Write(std::string_view data) override {
    if (Error err = run(data, Z_NO_FLUSH)) return Fail(err);
    return data.size();
  }
  Error Flush() override { return run({}, Z_SYNC_FLUSH); }
  Error Close() override { return run({}, Z_FINISH); }

 private:
  Error run(std::string_view in, int flush) {
    if (!sink_) return Errorf("gzip: writer detached");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> buf;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = buf.size();
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Errorf("gzip: stream error");
      sink_->append(buf.data(), buf.size() - z_.avail_out);
      // Output space left over means deflate took all it could.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
    return {};
  }

  int level_;
  z_stream z_{};
  bool open_ = false;
  std::string* sink_ = nullptr;
};

class zstdEncoder final : public Encoder {
 public:
  explicit zstdEncoder(int level) : cctx_(ZSTD_createCCtx()) {
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, 17);  // 128 KiB, whatever the level
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, 0);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
  }
  ~zstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  void Reset(std::string* sink) override {
    sink_ = sink;
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
  }
  Result<size_t> Write(std::string_view data) override {
    if (Error err = run(data, ZSTD_e_continue)) return Fail(err);
    return data.size();
  }
  Error Flush() override { return run({}, ZSTD_e_flush); }
  // An empty stream still ends in a complete frame.
  Error Close() override { return run({}, ZSTD_e_end); }

 private:
  Error run(std::string_view data, ZSTD_EndDirective mode) {
    if (!sink_) return Errorf("zstd: writer detached");
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::array<char, 16384> buf;
    for (;;) {
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) return Errorf("zstd: {}", ZSTD_getErrorName(left));
      sink_->append(buf.data(), out.pos);
      if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) break;
    }
    return {};
  }

  ZSTD_CCtx* cctx_;
  std::string* sink_ = nullptr;
};

// The compressor's speed levels by name.
Result<int> ZstdLevel(std::string_view name) {
  if (http::EqualFold(name, "fastest")) return 1;
  if (http::EqualFold(name, "default")) return 3;
  if (http::EqualFold(name, "better")) return 7;
  if (http::EqualFold(name, "best")) return 11;
  return Fail(Errorf("unexpected compression level, use one of '{}', '{}', '{}', '{}'", "fastest", "default", "better",
                     "best"));
}

}  // namespace

const json::Record<Gzip>& Gzip::JsonFields() {
  static const json::Record<Gzip> r{json::Field("level", &Gzip::level, json::kOmitEmpty)};
  return r;
}

ModuleInfo Gzip::OrvakModule() const {
  return {"http.encoders.gzip", [] { return std::make_unique<Gzip>(); }};
}

orvak::Error Gzip::Provision(Context&) {
  if (level == 0) level = 5;
  return {};
}

orvak::Error Gzip::Validate() {
  if (level < kGzipMin) return Errorf("quality too low; must be >= {}", kGzipMin);
  if (level > kGzipMax) return Errorf("quality too high; must be <= {}", kGzipMax);
  return {};
}

std::unique_ptr<Encoder> Gzip::NewEncoder() const { return std::make_unique<gzipEncoder>(level == 0 ? 5 : level); }

orvak::Error Gzip::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the encoder's name
  if (!d.NextArg()) return {};
  Result<int> n = ParseInt(d.Val());
  if (!n) return n.error();
  level = *n;
  return {};
}

const json::Record<Zstd>& Zstd::JsonFields() {
  static const json::Record<Zstd> r{json::Field("level", &Zstd::level, json::kOmitEmpty)};
  return r;
}

ModuleInfo Zstd::OrvakModule() const {
  return {"http.encoders.zstd", [] { return std::make_unique<Zstd>(); }};
}

orvak::Error Zstd::Provision(Context&) {
  Result<int> lvl = ZstdLevel(level.empty() ? "default" : level);
  if (!lvl) return lvl.error();
  resolved_ = *lvl;
  return {};
}

std::unique_ptr<Encoder> Zstd::NewEncoder() const { return std::make_unique<zstdEncoder>(resolved_); }

orvak::Error Zstd::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the encoder's name
  if (!d.NextArg()) return {};
  if (!ZstdLevel(d.Val())) {
    return d.Errf("unexpected compression level, use one of '{}', '{}', '{}', '{}'", "fastest", "better", "best",
                  "default");
  }
  level = d.Val();
  return {};
}

ModuleInfo GzipPrecompressed::OrvakModule() const {
  return {"http.precompressed.gzip", [] { return std::make_unique<GzipPrecompressed>(); }};
}

ModuleInfo ZstdPrecompressed::OrvakModule() const {
  return {"http.precompressed.zstd", [] { return std::make_unique<ZstdPrecompressed>(); }};
}

ModuleInfo BrotliPrecompressed::OrvakModule() const {
  return {"http.precompressed.br", [] { return std::make_unique<BrotliPrecompressed>(); }};
}

}  // namespace orvak::modules::orvakhttp::encode
