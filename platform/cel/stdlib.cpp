// The standard functions: operators, conversions, strings, timestamps and
// durations.
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/cel/env.h"
#include "platform/cel/stdlib_util.h"

namespace orvak::cel {

namespace {

// Timestamps and durations are both held as int64 nanoseconds, so this factor splits them into
// seconds and remainder and scales seconds back up.
constexpr int64_t kSecond = 1000000000;
// Timestamps range over years 0001 to 9999; nanoseconds in int64 cover
// 1677..2262, which bounds what we represent.
constexpr int64_t kMaxDurationSeconds = 315576000000;

// Shared by int, uint, duration and numeric conversion failures. Arithmetic whose result is a
// timestamp reports "timestamp overflow" instead.
Value Overflow() { return Value::Error("integer overflow"); }

// Signed overflow is undefined behaviour in C++, so the builtin does the addition and reports
// whether it fit. The sum is read only when it did; otherwise the caller gets an error value, not
// a wrapped number. SubInt and MulInt work the same way.
Value AddInt(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return Overflow();
  return Value::Int(r);
}
Value SubInt(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return Overflow();
  return Value::Int(r);
}
Value MulInt(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return Overflow();
  return Value::Int(r);
}

Value CheckDuration(int64_t n) { return Value::DurationOf(n); }

}  // namespace

// Turns UTF-8 into one char32_t per code point, so that callers can count or index characters
// instead of bytes. It has no failure result: a byte that cannot start a sequence, or a sequence
// cut off by the end of input, becomes U+FFFD and decoding resumes at the very next byte.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    int n;
    // The high bits of the lead byte give the sequence length, and the mask keeps its payload
    // bits. For 0xE2, c >> 4 is 14, so n is 3 and cp starts as 2.
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
    else { out += 0xFFFD; i++; continue; }
    // This test must come before the loop that reads s[i + k], which would otherwise run past the
    // end of the view.
    if (i + n > s.size()) { out += 0xFFFD; i++; continue; }
    // Each following byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    for (int k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Inverse of DecodeUtf8 for well-formed text. The value of the code point picks a length of one to
// four bytes, with the payload split into six-bit groups, highest first: 0x20AC becomes E2 82 AC.
std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
  }
  return out;
}

// Walks the bytes with the same lead-byte classes as DecodeUtf8, but answers false where that
// function would substitute U+FFFD, and also demands that each following byte has the form
// 10xxxxxx. An empty view is valid. The bytes-to-string conversion depends on this check.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A length of 0 marks a byte that cannot start a sequence. The size test keeps the
    // continuation loop inside the view.
    if (n == 0 || i + n > s.size()) return false;
    for (int k = 1; k < n; k++) if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// NaN and the infinities get fixed spellings before fmt is reached. Finite values use fmt's
// default form, the shortest decimal that reads back as the same double.
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

// Renders UTC with a trailing Z, and with a fraction only when it is non-zero.
std::string FormatTimestamp(int64_t nanos) {
  int64_t secs = nanos / kSecond, frac = nanos % kSecond;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing one
  // second makes the fraction non-negative: for -1 ns, secs 0 and frac -1 become secs -1 and frac
  // 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) { frac += kSecond; secs--; }
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps leading zeros significant: 5000000 ns gives "005000000",
    // trimmed to "005". The trimming loop stops before the string empties because frac is not zero
    // here.
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Reads the fixed-width date and time by position, then the optional fraction and the mandatory
// zone, and converts the result to UTC nanoseconds since the epoch. Bad syntax, trailing text and
// instants outside the int64 range all give nullopt.
std::optional<int64_t> ParseTimestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto num = [&](size_t at, size_t n, int& out) {
    // The bounds check lets callers ask for digits at a position that may lie past the end, as the
    // zone parsing does.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order of tests matters: the size check runs before s[4], s[7] and the other direct reads,
  // so all of them are in bounds. Twenty characters is the shortest accepted form, 19 for date and
  // time plus a Z.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds. The arithmetic below then carries it into the
  // following minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Index 19 is the first character after the seconds field.
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Only the first nine digits count, since the result has nanosecond precision. Further
      // digits are consumed but dropped, without rounding.
      if (digits < 9) { frac = frac * 10 + (s[i] - '0'); digits++; }
      i++;
    }
    // A point must be followed by at least one digit, so "00.Z" is rejected.
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" has frac 5 and one digit, and eight
    // multiplications give 500000000.
    for (; digits < 9; digits++) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) i++;
  else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The sign is at i, the hours at i + 1, the colon at i + 3 and the minutes at i + 4, which is
    // why i then moves on by six.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return std::nullopt;
    // The offset says how far local time is ahead of UTC, so it is subtracted when secs is
    // computed: 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // The whole input must be used up, so "2024-01-01T00:00:00Zx" fails.
  if (i != s.size()) return std::nullopt;
  // days from civil
  int yy = y - (mo <= 2);
  // Years are counted from March, which puts the leap day last, and grouped into 400-year eras of
  // 146097 days. The adjustment by 399 makes the division round down for a negative year, which
  // January and February of year 0000 produce.
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  // Day of the March-based year: 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31.
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant 719468 moves day zero to 1970-01-01. For that date yy is 1969, era 4, yoe 369,
  // doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  int64_t days = era * 146097 + doe - 719468;
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  int64_t out;
  // Nanoseconds in int64 reach only from 1677 to 2262, so a well-formed date such as 9999-12-31
  // passes the syntax checks and is turned down here.
  if (__builtin_mul_overflow(secs, kSecond, &out) || __builtin_add_overflow(out, frac, &out)) return std::nullopt;
  return out;
}

// Prints decimal seconds with an "s" suffix and no larger units: -1500000000 ns gives "-1.5s" and
// zero gives "0s". ParseDuration accepts this form.
std::string FormatDuration(int64_t nanos) {
  bool neg = nanos < 0;
  // The magnitude is taken in unsigned arithmetic because INT64_MIN has no positive int64
  // counterpart; negating the signed value would overflow.
  uint64_t n = neg ? -static_cast<uint64_t>(nanos) : nanos;
  std::string out = (neg ? "-" : "") + std::to_string(n / kSecond);
  if (uint64_t frac = n % kSecond) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

// Adds up number and unit pairs in nanoseconds, then applies the one leading sign to the total.
// "1h30m" is 3600e9 + 1800e9 = 5.4e12 ns, and "-1h30m" is the negative of that.
std::optional<int64_t> ParseDuration(std::string_view s) {
  // Sequences of decimal numbers with units h, m, s, ms, us, ns.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit. The sign is already stripped, so "-0" and "+0"
  // pass too.
  if (s == "0") return 0;
  // Catches both an empty input and a sign standing alone, which the loop below would otherwise
  // accept as a zero total.
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    // Each pair must begin with a digit or a point, so a unit without a number fails, and so does
    // a second sign, as in "1h-5m".
    if (i == 0) return std::nullopt;
    std::string number(s.substr(0, i));
    if (number == ".") return std::nullopt;
    long double v = std::strtold(number.c_str(), nullptr);
    s.remove_prefix(i);
    long double unit;
    // "ms" has to be tried before "m": the other way round, "5ms" would be read as five minutes
    // followed by a stray "s".
    if (s.starts_with("ns")) { unit = 1; s.remove_prefix(2); }
    else if (s.starts_with("us")) { unit = 1e3; s.remove_prefix(2); }
    else if (s.starts_with("\xc2\xb5s")) { unit = 1e3; s.remove_prefix(3); }
    else if (s.starts_with("ms")) { unit = 1e6; s.remove_prefix(2); }
    else if (s.starts_with("s")) { unit = 1e9; s.remove_prefix(1); }
    else if (s.starts_with("m")) { unit = 60e9; s.remove_prefix(1); }
    else if (s.starts_with("h")) { unit = 3600e9; s.remove_prefix(1); }
    else return std::nullopt;
    total += v * unit;
  }
  // The total cannot be negative at this point, so only the upper side needs a test. The 9.2e18
  // bound lies just under the int64 maximum and keeps the rounding below in range.
  if (total > static_cast<long double>(kMaxDurationSeconds) * kSecond || total > 9.2e18L) return std::nullopt;
  // Fractions of a nanosecond round to nearest, with halves going away from zero, so "1.5ns" gives
  // 2.
  int64_t n = static_cast<int64_t>(std::llround(total));
  return neg ? -n : n;
}

namespace {

// Shorthands for declarations.
TypePtr A() { static const TypePtr t = ParamType("A"); return t; }
// Like its neighbours, this builds the type once on first use and hands the same object to each
// declaration.
TypePtr K() { static const TypePtr t = ParamType("K"); return t; }
TypePtr V() { static const TypePtr t = ParamType("V"); return t; }
TypePtr ListA() { static const TypePtr t = ListType(A()); return t; }
TypePtr MapKV() { static const TypePtr t = MapType(K(), V()); return t; }

// Gathers overloads by function name so that each function reaches the environment as one
// declaration holding all of them. Nothing is registered until the destructor runs, so the
// environment must outlive this object.
struct Decls {
  Env& env;
  std::map<std::string, FunctionDecl> fns;
  // Adds an overload called as fn(x). The first use of a name creates its entry, and later calls
  // append to it, so operators such as "_+_" can be declared in several places.
  void G(const std::string& fn, std::string id, std::vector<TypePtr> p, TypePtr r, FunctionImpl impl) {
    fns[fn].name = fn;
    fns[fn].overloads.push_back(GlobalOverload(std::move(id), std::move(p), std::move(r), std::move(impl)));
  }
  // Adds an overload called as x.fn(). It goes into the same entry as the global ones, which is
  // how "size" and "matches" offer both call styles.
  void M(const std::string& fn, std::string id, std::vector<TypePtr> p, TypePtr r, FunctionImpl impl) {
    fns[fn].name = fn;
    fns[fn].overloads.push_back(MemberOverload(std::move(id), std::move(p), std::move(r), std::move(impl)));
  }
  // Registration happens when the collector goes out of scope. The declarations are moved out, and
  // the result of AddFunction is deliberately discarded.
  ~Decls() {
    for (auto& [n, f] : fns) (void)env.AddFunction(std::move(f));
  }
};

using Args = std::span<const Value>;

// The offset from UTC, in seconds, of `zone` at `secs` since the epoch:
// "UTC", a fixed offset [+-]HH:MM, or a name of the system's zone database.
std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t secs) {
  // An empty name counts as UTC and is settled here, before zone[0] is read below.
  if (zone.empty() || zone == "UTC") return 0;
  // Reads without a bounds check, so it may be called only after the test that the size is six.
  auto digit = [&](size_t i) { return zone[i] >= '0' && zone[i] <= '9'; };
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':' && digit(1) && digit(2) && digit(4) &&
      digit(5)) {
    int64_t h = (zone[1] - '0') * 10 + (zone[2] - '0'), m = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    return (zone[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  }
  try {
    // Unknown names, and a missing or unreadable database, throw.
    const date::time_zone* tz = date::locate_zone(zone);
    // The offset is looked up for this instant, because a named zone can change its offset during
    // the year.
    return tz->get_info(date::sys_seconds(std::chrono::seconds(secs))).offset.count();
  } catch (const std::exception&) {
    // The exception stops here and becomes nullopt, which TimeField reports as an error value.
    return std::nullopt;
  }
}

// Serves all the timestamp accessors. The field number is an index into kFields in
// AddStandardFunctions, so the switch and that table must keep the same order. A null tz means
// UTC.
Value TimeField(const Value& ts, const Value* tz, int field) {
  int64_t nanos = ts.AsTimestamp();
  int64_t secs = nanos / kSecond, frac = nanos % kSecond;
  // The same borrow as in FormatTimestamp, so that times before 1970 fall in the right second and
  // have non-negative milliseconds.
  if (frac < 0) { frac += kSecond; secs--; }
  if (tz) {
    std::optional<int64_t> offset = ZoneOffset(tz->AsString(), secs);
    if (!offset) return Value::Error(fmt::format("unknown time zone: {}", tz->AsString()));
    // Shifting the instant by the offset lets gmtime_r, which knows only UTC, produce the local
    // calendar fields.
    secs += *offset;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  switch (field) {
    case 0: return Value::Int(tm.tm_year + 1900);
    // Months count from 0, so January is 0. Day of year and day of week count from 0 as well, with
    // Sunday as day 0.
    case 1: return Value::Int(tm.tm_mon);
    case 2: return Value::Int(tm.tm_yday);
    // getDayOfMonth counts from 0 while getDate, the next case, counts from 1: the first of a
    // month gives 0 and 1.
    case 3: return Value::Int(tm.tm_mday - 1);
    case 4: return Value::Int(tm.tm_mday);
    case 5: return Value::Int(tm.tm_wday);
    case 6: return Value::Int(tm.tm_hour);
    case 7: return Value::Int(tm.tm_min);
    case 8: return Value::Int(tm.tm_sec);
    default: return Value::Int(frac / 1000000);
  }
}

// The value optional.ofNonZeroValue treats as absent: its type's default.
bool IsZeroValue(const Value& v) {
  switch (v.kind()) {
    case Value::kNull: return true;
    case Value::kBool: return !v.AsBool();
    case Value::kInt: return v.AsInt() == 0;
    case Value::kUint: return v.AsUint() == 0;
    case Value::kDouble: return v.AsDouble() == 0;
    case Value::kString: return v.AsString().empty();
    case Value::kBytes: return v.AsBytes().empty();
    case Value::kList: return v.AsList().empty();
    case Value::kMap: return v.AsMap().entries.empty();
    // The zero timestamp is the Unix epoch itself.
    case Value::kTimestamp: return v.AsTimestamp() == 0;
    case Value::kDuration: return v.AsDuration() == 0;
    // Only an empty optional counts as zero; one that holds a zero value does not.
    case Value::kOptional: return !v.AsOptional();
    default: return false;
  }
}

// x.?f, x[?k], and x[k] on an optional x: the element when present, else
// none; an optional container that is none gives none.
FunctionImpl OptionalIndex(std::string fn) {
  return [fn](Args a) -> Value {
    const Value* c = &a[0];
    if (c->kind() == Value::kOptional) {
      // Returns the empty optional before looking at the key, so a chain of optional accesses
      // stays empty once one step is.
      if (!c->AsOptional()) return a[0];
      c = c->AsOptional();
    }
    const Value& k = a[1];
    if (c->kind() == Value::kMap) {
      // A missing key gives none here, whereas the plain index_map overload gives an error.
      const Value* v = c->AsMap().Find(k);
      return v ? Value::OptionalOf(*v) : Value::OptionalNone();
    }
    if (c->kind() == Value::kList && (k.kind() == Value::kInt || k.kind() == Value::kUint)) {
      const ValueList& l = c->AsList();
      // Negative and too large indexes give none. The sign is tested before the cast to unsigned;
      // for a list of three, 2 is found while 3 and -1 are not.
      bool in = k.kind() == Value::kInt ? k.AsInt() >= 0 && static_cast<uint64_t>(k.AsInt()) < l.size() : k.AsUint() < l.size();
      if (!in) return Value::OptionalNone();
      return Value::OptionalOf(l[k.kind() == Value::kInt ? static_cast<size_t>(k.AsInt()) : static_cast<size_t>(k.AsUint())]);
    }
    return NoSuchOverload(fn);
  };
}

// Compiles the pattern on each call and searches for it anywhere in s, so a pattern needs ^ and $
// to cover the whole string. A bad pattern becomes an error value, and RE2's own logging is turned
// off because that error already carries the message.
Value RegexMatch(const std::string& s, const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  if (!re.ok()) return Value::Error(fmt::format("invalid regular expression: {}", re.error()));
  return Value::Bool(RE2::PartialMatch(s, re));
}

}  // namespace

void AddStandardFunctions(Env& env) {
  // Collects everything declared below and registers it on leaving this function.
  Decls d{env, {}};
  auto I = IntType(), U = UintType(), D = DoubleType(), S = StringType(), B = BoolType(), Y = BytesType(),
       T = TimestampType(), Du = DurationType(), Dyn = DynType(), N = NullType();

  // Logical operators are planned specially; declared for the checker.
  d.G("_&&_", "logical_and", {B, B}, B, nullptr);
  d.G("_||_", "logical_or", {B, B}, B, nullptr);
  d.G("_?_:_", "conditional", {B, A(), A()}, A(), nullptr);
  d.G("@not_strictly_false", "not_strictly_false", {B}, B, nullptr);
  d.G("!_", "logical_not", {B}, B, [](Args a) { return Value::Bool(!a[0].AsBool()); });

  // Arithmetic.
  d.G("_+_", "add_int64", {I, I}, I, [](Args a) { return AddInt(a[0].AsInt(), a[1].AsInt()); });
  d.G("_+_", "add_uint64", {U, U}, U, [](Args a) {
    uint64_t r;
    // Unsigned addition would wrap silently, so it needs the overflow check as much as the signed
    // one does.
    if (__builtin_add_overflow(a[0].AsUint(), a[1].AsUint(), &r)) return Overflow();
    return Value::Uint(r);
  });
  d.G("_+_", "add_double", {D, D}, D, [](Args a) { return Value::Double(a[0].AsDouble() + a[1].AsDouble()); });
  d.G("_+_", "add_string", {S, S}, S, [](Args a) { return Value::String(a[0].AsString() + a[1].AsString()); });
  d.G("_+_", "add_bytes", {Y, Y}, Y, [](Args a) { return Value::BytesOf(a[0].AsBytes() + a[1].AsBytes()); });
  d.G("_+_", "add_list", {ListA(), ListA()}, ListA(), [](Args a) {
    // The left list is copied first and the right one appended to the copy. The operands stay
    // unchanged, and adding a list to itself works because the source is never the list being
    // grown.
    ValueList l = a[0].AsList();
    l.insert(l.end(), a[1].AsList().begin(), a[1].AsList().end());
    return Value::List(std::move(l));
  });
  d.G("_+_", "add_timestamp_duration", {T, Du}, T, [](Args a) {
    int64_t r;
    if (__builtin_add_overflow(a[0].AsTimestamp(), a[1].AsDuration(), &r)) return Value::Error("timestamp overflow");
    return Value::TimestampOf(r);
  });
  d.G("_+_", "add_duration_timestamp", {Du, T}, T, [](Args a) {
    int64_t r;
    if (__builtin_add_overflow(a[1].AsTimestamp(), a[0].AsDuration(), &r)) return Value::Error("timestamp overflow");
    return Value::TimestampOf(r);
  });
  d.G("_+_", "add_duration_duration", {Du, Du}, Du, [](Args a) {
    int64_t r;
    if (__builtin_add_overflow(a[0].AsDuration(), a[1].AsDuration(), &r)) return Overflow();
    return CheckDuration(r);
  });
  d.G("_-_", "subtract_int64", {I, I}, I, [](Args a) { return SubInt(a[0].AsInt(), a[1].AsInt()); });
  d.G("_-_", "subtract_uint64", {U, U}, U, [](Args a) {
    // Without this test 1u - 2u would wrap to a huge number.
    if (a[1].AsUint() > a[0].AsUint()) return Overflow();
    return Value::Uint(a[0].AsUint() - a[1].AsUint());
  });
  d.G("_-_", "subtract_double", {D, D}, D, [](Args a) { return Value::Double(a[0].AsDouble() - a[1].AsDouble()); });
  d.G("_-_", "subtract_timestamp_timestamp", {T, T}, Du, [](Args a) {
    int64_t r;
    // Two timestamps can lie further apart than int64 nanoseconds reach, for example one near 2262
    // and one near 1677.
    if (__builtin_sub_overflow(a[0].AsTimestamp(), a[1].AsTimestamp(), &r)) return Overflow();
    return CheckDuration(r);
  });
  d.G("_-_", "subtract_timestamp_duration", {T, Du}, T, [](Args a) {
    int64_t r;
    if (__builtin_sub_overflow(a[0].AsTimestamp(), a[1].AsDuration(), &r)) return Value::Error("timestamp overflow");
    return Value::TimestampOf(r);
  });
  d.G("_-_", "subtract_duration_duration", {Du, Du}, Du, [](Args a) {
    int64_t r;
    if (__builtin_sub_overflow(a[0].AsDuration(), a[1].AsDuration(), &r)) return Overflow();
    return CheckDuration(r);
  });
  d.G("_*_", "multiply_int64", {I, I}, I, [](Args a) { return MulInt(a[0].AsInt(), a[1].AsInt()); });
  d.G("_*_", "multiply_uint64", {U, U}, U, [](Args a) {
    uint64_t r;
    if (__builtin_mul_overflow(a[0].AsUint(), a[1].AsUint(), &r)) return Overflow();
    return Value::Uint(r);
  });
  d.G("_*_", "multiply_double", {D, D}, D, [](Args a) { return Value::Double(a[0].AsDouble() * a[1].AsDouble()); });
  d.G("_/_", "divide_int64", {I, I}, I, [](Args a) {
    if (a[1].AsInt() == 0) return Value::Error("division by zero");
    // The one quotient that does not fit in int64; dividing would be undefined behaviour and can
    // trap. Other quotients truncate toward zero, so -7 / 2 is -3.
    if (a[0].AsInt() == INT64_MIN && a[1].AsInt() == -1) return Overflow();
    return Value::Int(a[0].AsInt() / a[1].AsInt());
  });
  d.G("_/_", "divide_uint64", {U, U}, U, [](Args a) {
    if (a[1].AsUint() == 0) return Value::Error("division by zero");
    return Value::Uint(a[0].AsUint() / a[1].AsUint());
  });
  // No zero test: with IEEE doubles, 1.0 / 0.0 is infinity and 0.0 / 0.0 is NaN.
  d.G("_/_", "divide_double", {D, D}, D, [](Args a) { return Value::Double(a[0].AsDouble() / a[1].AsDouble()); });
  d.G("_%_", "modulo_int64", {I, I}, I, [](Args a) {
    if (a[1].AsInt() == 0) return Value::Error("modulus by zero");
    // The matching quotient overflows, so C++ leaves the remainder undefined too. Otherwise the
    // remainder takes the sign of the dividend: -7 % 2 is -1.
    if (a[0].AsInt() == INT64_MIN && a[1].AsInt() == -1) return Overflow();
    return Value::Int(a[0].AsInt() % a[1].AsInt());
  });
  d.G("_%_", "modulo_uint64", {U, U}, U, [](Args a) {
    if (a[1].AsUint() == 0) return Value::Error("modulus by zero");
    return Value::Uint(a[0].AsUint() % a[1].AsUint());
  });
  d.G("-_", "negate_int64", {I}, I, [](Args a) {
    // INT64_MIN has no positive counterpart in int64.
    if (a[0].AsInt() == INT64_MIN) return Overflow();
    return Value::Int(-a[0].AsInt());
  });
  d.G("-_", "negate_double", {D}, D, [](Args a) { return Value::Double(-a[0].AsDouble()); });

  // Equality and ordering.
  d.G("_==_", "equals", {A(), A()}, B, [](Args a) { return Equals(a[0], a[1]); });
  d.G("_!=_", "not_equals", {A(), A()}, B, [](Args a) {
    Value e = Equals(a[0], a[1]);
    // An error from Equals must be passed on before AsBool is called on it.
    return e.IsError() ? e : Value::Bool(!e.AsBool());
  });
  // Ties an operator to a test on the number Compare returns, where -1, 0 and 1 mean less, equal
  // and greater. Any other number fails all four tests, so ">=" cannot be replaced by negating
  // "<".
  struct Rel {
    const char* fn;
    const char* id;
    bool (*test)(int64_t);
  };
  static const Rel kRels[] = {{"_<_", "less", [](int64_t c) { return c == -1; }},
                              {"_<=_", "less_equals", [](int64_t c) { return c == -1 || c == 0; }},
                              {"_>_", "greater", [](int64_t c) { return c == 1; }},
                              {"_>=_", "greater_equals", [](int64_t c) { return c == 1 || c == 0; }}};
  // Besides the eight same-type pairs, int, uint and double can be compared with one another in
  // either order. Four relations times fourteen pairs makes 56 overloads.
  const std::pair<TypePtr, TypePtr> kOrdered[] = {{B, B}, {I, I}, {U, U}, {D, D}, {S, S}, {Y, Y}, {T, T}, {Du, Du},
                                                  {I, U}, {I, D}, {U, I}, {U, D}, {D, I}, {D, U}};
  for (const Rel& r : kRels) {
    for (const auto& [x, y] : kOrdered) {
      auto test = r.test;
      // Both type names go into the id, which keeps the overloads of one operator apart.
      std::string id = fmt::format("{}_{}_{}", r.id, x->String(), y->String());
      d.G(r.fn, id, {x, y}, B, [test](Args a) {
        Value c = Compare(a[0], a[1]);
        return c.IsError() ? c : Value::Bool(test(c.AsInt()));
      });
    }
  }

  // Indexing and membership.
  d.G("_[_]", "index_list", {ListA(), I}, A(), [](Args a) {
    const auto& l = a[0].AsList();
    int64_t i = a[1].AsInt();
    // The negative test comes first because -1 cast to unsigned would be a huge index; the message
    // then shows the index as written.
    if (i < 0 || static_cast<uint64_t>(i) >= l.size()) return Value::Error(fmt::format("index out of range: {}", i));
    return l[i];
  });
  d.G("_[_]", "index_list_uint", {ListA(), U}, A(), [](Args a) {
    const auto& l = a[0].AsList();
    uint64_t i = a[1].AsUint();
    if (i >= l.size()) return Value::Error(fmt::format("index out of range: {}", i));
    return l[i];
  });
  d.G("_[_]", "index_map", {MapKV(), K()}, V(), [](Args a) {
    const Value* v = a[0].AsMap().Find(a[1]);
    // String keys appear in the message as they are, other kinds in their debug form.
    if (!v) return Value::Error(fmt::format("no such key: {}", a[1].kind() == Value::kString ? a[1].AsString() : a[1].DebugString()));
    return *v;
  });
  d.G("@in", "in_list", {A(), ListA()}, B, [](Args a) {
    for (const auto& e : a[1].AsList()) {
      Value eq = Equals(a[0], e);
      // Only a true result counts. An element whose comparison gives something other than a bool
      // is passed over, so it cannot hide a later match.
      if (eq.kind() == Value::kBool && eq.AsBool()) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
  // Uses the same lookup as index_map, so a key reported as present here can also be indexed.
  d.G("@in", "in_map", {K(), MapKV()}, B, [](Args a) { return Value::Bool(a[1].AsMap().Find(a[0]) != nullptr); });

  // Size.
  auto size_impl = [](Args a) {
    const Value& v = a[0];
    switch (v.kind()) {
      // The size of a string is its number of code points, not bytes: "é" in its two-byte form has
      // size 1 as a string and 2 as bytes.
      case Value::kString: return Value::Int(static_cast<int64_t>(DecodeUtf8(v.AsString()).size()));
      case Value::kBytes: return Value::Int(static_cast<int64_t>(v.AsBytes().size()));
      case Value::kList: return Value::Int(static_cast<int64_t>(v.AsList().size()));
      case Value::kMap: return Value::Int(static_cast<int64_t>(v.AsMap().entries.size()));
      default: return NoSuchOverload("size");
    }
  };
  d.G("size", "size_string", {S}, I, size_impl);
  d.G("size", "size_bytes", {Y}, I, size_impl);
  d.G("size", "size_list", {ListA()}, I, size_impl);
  d.G("size", "size_map", {MapKV()}, I, size_impl);
  d.M("size", "string_size", {S}, I, size_impl);
  d.M("size", "bytes_size", {Y}, I, size_impl);
  d.M("size", "list_size", {ListA()}, I, size_impl);
  d.M("size", "map_size", {MapKV()}, I, size_impl);

  // Strings.
  d.M("contains", "contains_string", {S, S}, B,
      [](Args a) { return Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos); });
  d.M("startsWith", "starts_with_string", {S, S}, B, [](Args a) { return Value::Bool(a[0].AsString().starts_with(a[1].AsString())); });
  d.M("endsWith", "ends_with_string", {S, S}, B, [](Args a) { return Value::Bool(a[0].AsString().ends_with(a[1].AsString())); });
  d.M("matches", "matches_string", {S, S}, B, [](Args a) { return RegexMatch(a[0].AsString(), a[1].AsString()); });
  d.G("matches", "matches", {S, S}, B, [](Args a) { return RegexMatch(a[0].AsString(), a[1].AsString()); });

  // Conversions.
  d.G("int", "int64_to_int64", {I}, I, [](Args a) { return a[0]; });
  d.G("int", "uint64_to_int64", {U}, I, [](Args a) {
    if (a[0].AsUint() > static_cast<uint64_t>(INT64_MAX)) return Overflow();
    return Value::Int(static_cast<int64_t>(a[0].AsUint()));
  });
  d.G("int", "double_to_int64", {D}, I, [](Args a) {
    double v = a[0].AsDouble();
    // Written as a negated range test so that NaN, for which each comparison is false, is refused
    // too. The upper literal rounds to 2^63 as a double, so values that pass fit in int64, and the
    // cast then truncates: -2.7 becomes -2.
    if (!(v > -9223372036854775808.0 && v < 9223372036854775807.0)) return Overflow();
    return Value::Int(static_cast<int64_t>(v));
  });
  d.G("int", "string_to_int64", {S}, I, [](Args a) {
    const std::string& s = a[0].AsString();
    // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a failure.
    errno = 0;
    char* end = nullptr;
    long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
    // The empty test comes first because end is still null in that case. A leftover character
    // rejects "12x", and the space test rejects " 7", whose leading blank strtoll would skip.
    if (s.empty() || *end || errno == ERANGE || std::isspace(static_cast<unsigned char>(s[0]))) return Value::Error(fmt::format("cannot convert \"{}\" to int", s));
    return Value::Int(v);
  });
  d.G("int", "timestamp_to_int64", {T}, I, [](Args a) {
    int64_t n = a[0].AsTimestamp();
    return Value::Int(n >= 0 ? n / kSecond : (n - kSecond + 1) / kSecond);
  });
  d.G("uint", "uint64_to_uint64", {U}, U, [](Args a) { return a[0]; });
  d.G("uint", "int64_to_uint64", {I}, U, [](Args a) {
    if (a[0].AsInt() < 0) return Overflow();
    return Value::Uint(static_cast<uint64_t>(a[0].AsInt()));
  });
  d.G("uint", "double_to_uint64", {D}, U, [](Args a) {
    double v = a[0].AsDouble();
    // Values between -1 and 0 truncate to 0 and are accepted, so -0.5 gives 0. The upper bound is
    // exactly 2^64, and the negated form refuses NaN.
    if (!(v > -1.0 && v < 18446744073709551616.0)) return Overflow();
    return Value::Uint(static_cast<uint64_t>(v));
  });
  d.G("uint", "string_to_uint64", {S}, U, [](Args a) {
    const std::string& s = a[0].AsString();
    errno = 0;
    char* end = nullptr;
    unsigned long long v = s.empty() || s[0] == '-' ? 0 : std::strtoull(s.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the result, so "-1" has to be refused by hand. The
    // digit test also excludes a plus sign and leading blanks. The tests before *end ensure that
    // end has been set.
    if (s.empty() || s[0] == '-' || !std::isdigit(static_cast<unsigned char>(s[0])) || *end || errno == ERANGE) return Value::Error(fmt::format("cannot convert \"{}\" to uint", s));
    return Value::Uint(v);
  });
  d.G("double", "double_to_double", {D}, D, [](Args a) { return a[0]; });
  d.G("double", "int64_to_double", {I}, D, [](Args a) { return Value::Double(static_cast<double>(a[0].AsInt())); });
  d.G("double", "uint64_to_double", {U}, D, [](Args a) { return Value::Double(static_cast<double>(a[0].AsUint())); });
  d.G("double", "string_to_double", {S}, D, [](Args a) {
    const std::string& s = a[0].AsString();
    char* end = nullptr;
    double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // As for int, the empty test guards the null end pointer, and the space test refuses a leading
    // blank that strtod would skip.
    if (s.empty() || *end || std::isspace(static_cast<unsigned char>(s[0]))) return Value::Error(fmt::format("cannot convert \"{}\" to double", s));
    return Value::Double(v);
  });
  d.G("string", "string_to_string", {S}, S, [](Args a) { return a[0]; });
  d.G("string", "int64_to_string", {I}, S, [](Args a) { return Value::String(std::to_string(a[0].AsInt())); });
  d.G("string", "uint64_to_string", {U}, S, [](Args a) { return Value::String(std::to_string(a[0].AsUint())); });
  d.G("string", "double_to_string", {D}, S, [](Args a) { return Value::String(FormatDouble(a[0].AsDouble())); });
  d.G("string", "bool_to_string", {B}, S, [](Args a) { return Value::String(a[0].AsBool() ? "true" : "false"); });
  d.G("string", "bytes_to_string", {Y}, S, [](Args a) {
    // Conversion fails on malformed bytes; it does not replace them.
    if (!ValidUtf8(a[0].AsBytes())) return Value::Error("invalid UTF-8 in bytes, cannot convert to string");
    return Value::String(a[0].AsBytes());
  });
  d.G("string", "timestamp_to_string", {T}, S, [](Args a) { return Value::String(FormatTimestamp(a[0].AsTimestamp())); });
  d.G("string", "duration_to_string", {Du}, S, [](Args a) { return Value::String(FormatDuration(a[0].AsDuration())); });
  d.G("bytes", "bytes_to_bytes", {Y}, Y, [](Args a) { return a[0]; });
  d.G("bytes", "string_to_bytes", {S}, Y, [](Args a) { return Value::BytesOf(a[0].AsString()); });
  d.G("bool", "bool_to_bool", {B}, B, [](Args a) { return a[0]; });
  d.G("bool", "string_to_bool", {S}, B, [](Args a) {
    const std::string& s = a[0].AsString();
    if (s == "true" || s == "True" || s == "TRUE" || s == "t" || s == "1") return Value::Bool(true);
    if (s == "false" || s == "False" || s == "FALSE" || s == "f" || s == "0") return Value::Bool(false);
    return Value::Error(fmt::format("cannot convert \"{}\" to bool", s));
  });
  d.G("timestamp", "timestamp_to_timestamp", {T}, T, [](Args a) { return a[0]; });
  d.G("timestamp", "string_to_timestamp", {S}, T, [](Args a) {
    auto t = ParseTimestamp(a[0].AsString());
    if (!t) return Value::Error(fmt::format("cannot parse \"{}\" as a timestamp", a[0].AsString()));
    return Value::TimestampOf(*t);
  });
  d.G("timestamp", "int64_to_timestamp", {I}, T, [](Args a) {
    int64_t r;
    // The argument is in whole seconds since the epoch, so magnitudes above about 9.2e9 do not fit
    // once scaled to nanoseconds.
    if (__builtin_mul_overflow(a[0].AsInt(), kSecond, &r)) return Value::Error("timestamp overflow");
    return Value::TimestampOf(r);
  });
  d.G("duration", "duration_to_duration", {Du}, Du, [](Args a) { return a[0]; });
  d.G("duration", "string_to_duration", {S}, Du, [](Args a) {
    auto t = ParseDuration(a[0].AsString());
    if (!t) return Value::Error(fmt::format("cannot parse \"{}\" as a duration", a[0].AsString()));
    return Value::DurationOf(*t);
  });
  d.G("dyn", "to_dyn", {A()}, Dyn, [](Args a) { return a[0]; });
  d.G("type", "type", {A()}, TypeType(A()), [](Args a) {
    // Lists and maps report a bare name, so lists with different element types have equal types at
    // run time.
    if (a[0].kind() == Value::kList) return Value::TypeOf("list");
    if (a[0].kind() == Value::kMap) return Value::TypeOf("map");
    return Value::TypeOf(a[0].TypeName());
  });
  (void)N;

  // Optional values.
  auto OptA = OptionalType(A());
  auto OptV = OptionalType(V());
  d.G("optional.of", "optional_of", {A()}, OptA, [](Args a) { return Value::OptionalOf(a[0]); });
  d.G("optional.ofNonZeroValue", "optional_ofNonZeroValue", {A()}, OptA,
      [](Args a) { return IsZeroValue(a[0]) ? Value::OptionalNone() : Value::OptionalOf(a[0]); });
  d.G("optional.none", "optional_none", {}, OptA, [](Args) { return Value::OptionalNone(); });
  d.M("hasValue", "optional_hasValue", {OptA}, B, [](Args a) { return Value::Bool(a[0].AsOptional() != nullptr); });
  d.M("value", "optional_value", {OptA}, A(), [](Args a) {
    // Taking the value of an empty optional is an error; orValue is the form that supplies a
    // fallback.
    if (!a[0].AsOptional()) return Value::Error("optional.none() dereference");
    return *a[0].AsOptional();
  });
  // Planned lazily (the alternative only when needed); these serve a plan
  // that calls them directly.
  d.M("or", std::string(kOptionalOr), {OptA, OptA}, OptA, [](Args a) { return a[0].AsOptional() ? a[0] : a[1]; });
  d.M("orValue", std::string(kOptionalOrValue), {OptA, A()}, A(),
      [](Args a) { return a[0].AsOptional() ? *a[0].AsOptional() : a[1]; });
  d.G("_?._", "select_optional_field", {MapKV(), S}, OptV, OptionalIndex("_?._"));
  d.G("_?._", "optional_select_optional_field", {OptionalType(MapKV()), S}, OptV, OptionalIndex("_?._"));
  d.G("_[?_]", "list_optindex_optional_int", {ListA(), I}, OptA, OptionalIndex("_[?_]"));
  d.G("_[?_]", "list_optindex_optional_uint", {ListA(), U}, OptA, OptionalIndex("_[?_]"));
  d.G("_[?_]", "map_optindex_optional_value", {MapKV(), K()}, OptV, OptionalIndex("_[?_]"));
  d.G("_[?_]", "optional_list_optindex_optional_int", {OptionalType(ListA()), I}, OptA, OptionalIndex("_[?_]"));
  d.G("_[?_]", "optional_list_optindex_optional_uint", {OptionalType(ListA()), U}, OptA, OptionalIndex("_[?_]"));
  d.G("_[?_]", "optional_map_optindex_optional_value", {OptionalType(MapKV()), K()}, OptV, OptionalIndex("_[?_]"));
  // Plain indexing of an optional container also gives an optional, so a missing element is none
  // here and not the error that index_list gives.
  d.G("_[_]", "optional_list_index_int", {OptionalType(ListA()), I}, OptA, OptionalIndex("_[_]"));
  d.G("_[_]", "optional_list_index_uint", {OptionalType(ListA()), U}, OptA, OptionalIndex("_[_]"));
  d.G("_[_]", "optional_map_index_value", {OptionalType(MapKV()), K()}, OptV, OptionalIndex("_[_]"));

  // Timestamp and duration accessors.
  static const char* kFields[] = {"getFullYear", "getMonth",   "getDayOfYear", "getDayOfMonth", "getDate",
                                  "getDayOfWeek", "getHours",  "getMinutes",   "getSeconds",    "getMilliseconds"};
  for (int f = 0; f < 10; f++) {
    std::string fn = kFields[f];
    // f is captured by value because the implementation is called long after the loop has ended.
    d.M(fn, "timestamp_to_" + fn, {T}, I, [f](Args a) { return TimeField(a[0], nullptr, f); });
    d.M(fn, "timestamp_to_" + fn + "_with_tz", {T, S}, I, [f](Args a) { return TimeField(a[0], &a[1], f); });
  }
  // Duration accessors share names with the timestamp ones and are told apart by the receiver
  // type. These give the whole duration in the unit, truncated toward zero: for 90 minutes
  // getHours is 1 and getMinutes is 90, not 30.
  d.M("getHours", "duration_to_hours", {Du}, I, [](Args a) { return Value::Int(a[0].AsDuration() / (3600 * kSecond)); });
  d.M("getMinutes", "duration_to_minutes", {Du}, I, [](Args a) { return Value::Int(a[0].AsDuration() / (60 * kSecond)); });
  d.M("getSeconds", "duration_to_seconds", {Du}, I, [](Args a) { return Value::Int(a[0].AsDuration() / kSecond); });
  // Unlike the three above, this gives only the part below one second: 1.5s yields 500, and -1.5s
  // yields -500.
  d.M("getMilliseconds", "duration_to_milliseconds", {Du}, I,
      [](Args a) { return Value::Int((a[0].AsDuration() % kSecond) / 1000000); });
}

}  // namespace orvak::cel
