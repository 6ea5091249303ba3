/*
 * Joins middleware to the next handler, ends chains, and carries an HTTP status along with an
 * error. StatusError builds or completes a HandlerError, whose conversion to orvak::Error stores a
 * copy as the detail; errorStatusHandler gets the status back through AsHandlerError. The
 * remaining code turns configuration text into numbers: WeakString keeps the text and converts it
 * on request, using the same clamping integer parser as Atoi.
 */
#include "modules/orvakhttp/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

#include "modules/orvakhttp/vars.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakhttp {

namespace {

// The qualified name of the function in a compiler's pretty signature
// ("virtual Task<...> orvak::modules::orvakhttp::StaticError::ServeHTTP(...)"
// gives "orvakhttp::StaticError::ServeHTTP").
std::string ShortFunctionName(std::string_view sig) {
  size_t open = std::string_view::npos;
  int angle = 0;
  // Finds the parenthesis that opens the parameter list. Those inside template arguments are
  // passed over by counting angle brackets.
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      // "operator()" is part of the name.
      if (sig.substr(0, i).ends_with("operator") && i + 1 < sig.size() && sig[i + 1] == ')') {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, open);
  size_t start = 0;
  angle = 0;
  // Walks back to the last space outside angle brackets, which separates the return type from the
  // name. Spaces within template arguments, as in "Box<int, long>::Get", do not split it.
  for (size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') ++angle;
    if (c == '<' && angle > 0) --angle;
    if (c == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  std::string_view name = head.substr(start);
  // The longer prefix comes first; otherwise "orvak::" would match and leave "modules::" in front
  // of the name.
  for (std::string_view prefix : {"orvak::modules::", "orvak::"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(name);
}

// Gives text such as "orvakhttp::StaticError::ServeHTTP (staticerror.cpp:42)", with the directory
// removed, or nothing when the location lacks a function or file name.
std::string TraceOf(const std::source_location& loc) {
  std::string_view fn = loc.function_name();
  std::string_view file = loc.file_name();
  if (fn.empty() || file.empty()) return {};
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{} ({}:{})", ShortFunctionName(fn), file, loc.line());
}

// Shares ownership of both handlers, neither of which may be null. The call hands out the inner
// handler's task directly, and next_ goes along by reference, so the adapter must live until that
// task is done.
class MiddlewareAdapter final : public Handler {
 public:
  MiddlewareAdapter(std::shared_ptr<MiddlewareHandler> h, std::shared_ptr<Handler> next)
      : h_(std::move(h)), next_(std::move(next)) {}
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return h_->ServeHTTP(w, r, *next_);
  }

 private:
  std::shared_ptr<MiddlewareHandler> h_;
  std::shared_ptr<Handler> next_;
};

class UnhandledHandler final : public Handler {
 public:
  Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request& r) override {
    // The chain ends in success with the response untouched, so this variable is what tells the
    // caller that nobody answered.
    SetVar(r.ctx, "unhandled", true);
    co_return orvak::Error();
  }
};

class ErrorStatusHandler final : public Handler {
 public:
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    int status = 500;
    if (const auto* err = r.ctx.Get<orvak::Error>(ErrorCtxKey)) {
      if (const HandlerError* he = AsHandlerError(*err); he && he->StatusCode > 0) status = he->StatusCode;
    }
    w.WriteHeader(status);
    co_return orvak::Error();
  }
};

bool IsDigits(std::string_view s) {
  // Empty text is refused, so a sign on its own is not a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A signed decimal integer, clamped to 64 bits; nullopt when the text is
// not one.
std::optional<int64_t> ParseInt64Clamped(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!IsDigits(s)) return std::nullopt;
  // The magnitude is unsigned because that of the lowest int64, 2^63, does not fit in a signed
  // 64-bit integer.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // On overflow from_chars leaves mag at 0, so the error code has to be checked as well as the
  // limit.
  if (ec == std::errc::result_out_of_range || mag > limit) mag = limit;
  // Negating 2^63 as an int64 would overflow, so the minimum is returned directly.
  if (neg) return mag == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

Middleware WrapMiddleware(std::shared_ptr<MiddlewareHandler> h) {
  return [h = std::move(h)](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
    // Each call makes a new adapter, but all of them share the one middleware instance.
    return std::make_shared<MiddlewareAdapter>(h, std::move(next));
  };
}

std::string HandlerError::Error() const {
  std::string s;
  if (!ID.empty()) s = fmt::format("{{id={}}}", ID);
  // The trace brings its own leading space, which the trimming below removes when there is no ID.
  // With all parts set the text reads "{id=ab} f (x.cpp:7): HTTP 404: gone".
  if (!Trace.empty()) s += " " + Trace;
  if (StatusCode != 0) s += fmt::format(": HTTP {}", StatusCode);
  if (Err) s += ": " + Err.message();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

HandlerError::operator orvak::Error() const {
  // The copy lets the detail outlive this value, and later changes here reach neither it nor the
  // message.
  auto detail = std::make_shared<HandlerError>(*this);
  return orvak::Error::Wrap(Err, Error(), &kHandlerError, std::move(detail));
}

const HandlerError* AsHandlerError(const orvak::Error& err) { return dynamic_cast<const HandlerError*>(err.detail()); }

HandlerError StatusError(int status, orvak::Error err, std::source_location loc) {
  // The search goes through wrapped errors: with status 500 and an error that wraps a 404, the
  // result is the 404. It is a copy of the inner error, so text added by outer wrappers is not
  // part of it.
  if (const HandlerError* found = err.As<HandlerError>()) {
    HandlerError he = *found;
    if (he.ID.empty()) he.ID = randString(9);
    if (he.Trace.empty()) he.Trace = TraceOf(loc);
    if (he.StatusCode == 0) he.StatusCode = status;
    return he;
  }
  // The default location is taken where StatusError is called, so a helper that wants its own
  // caller in the trace must pass loc on.
  return HandlerError(std::move(err), status, randString(9), TraceOf(loc));
}

std::string randString(int n) {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz0123456789";
  if (n < 1) return {};
  // One generator per thread: uniform and lock-free; the IDs are not secrets.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: 34 characters give indexes 0 to 33.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(static_cast<size_t>(n), ' ');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

Handler& unhandledHandler() {
  // Built on first use, which C++ makes thread-safe, and without state, so concurrent requests can
  // share it.
  static UnhandledHandler h;
  return h;
}

Handler& errorStatusHandler() {
  static ErrorStatusHandler h;
  return h;
}

orvak::Error WeakString::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return orvak::Error::Of(json::kEOF);
  // Only a quoted value is decoded, which resolves its escapes.
  if (raw.front() == '"' && raw.back() == '"') {
    auto v = json::ParseAll(raw);
    if (!v) return v.error();
    if (!v->is_string()) return Errorf("json: cannot decode {} into a string", raw);
    s_ = v->AsString();
    return {};
  }
  // A null leaves the current value as it was.
  if (raw == "null") return {};
  s_ = std::string(raw);
  return {};
}

void WeakString::MarshalJSON(json::Writer& w) const {
  if (s_ == "true") return w.Bool(true);
  if (s_ == "false") return w.Bool(false);
  std::string_view digits = s_;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (IsDigits(digits)) {
    // Only a value that fits in 64 bits is written as a number.
    bool neg = s_[0] == '-';
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A larger number stays a string instead of being clamped, which would change the configured
    // value: "9223372036854775808" is written with quotes.
    if (ec == std::errc() && mag <= limit) {
      if (neg) return w.Int(mag == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag));
      return w.Int(static_cast<int64_t>(mag));
    }
  }
  w.String(s_);
}

int64_t WeakString::Int() const { return ParseInt64Clamped(s_).value_or(0); }

double WeakString::Float64() const {
  // strtod would skip leading white space, so it is refused here; the cast keeps isspace defined
  // for negative char values.
  if (s_.empty() || std::isspace(static_cast<unsigned char>(s_[0]))) return 0;
  const char* begin = s_.c_str();
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  // The whole text must be used: "1.5x" gives 0, not 1.5.
  if (end != begin + s_.size()) return 0;
  return d;  // strtod gives an infinity beyond the range
}

Result<int> Atoi(std::string_view s) {
  std::optional<int64_t> v = ParseInt64Clamped(s);
  if (!v) return Fail(Errorf("parsing \"{}\": invalid syntax", s));
  // Clamping keeps a huge number outside the int range, so it is reported as out of range and not
  // as a syntax error.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Fail(Errorf("parsing \"{}\": value out of range", s));
  }
  return static_cast<int>(*v);
}

}  // namespace orvak::modules::orvakhttp
