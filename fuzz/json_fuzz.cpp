// Fuzzes the JSON reader and writer: whatever parses must encode to JSON that
// parses back and encodes the same, its source span must re-layout to the
// same value, and typed decoding must either fail cleanly or give a record
// that encodes to valid JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace json = orvak::json;

namespace {

// Prints the target's name, the failed condition and the detail, then aborts so that the fuzzer
// sees a crash. The length is passed explicitly because a string_view need not end in a NUL; a NUL
// inside the detail still cuts the printed text short.
[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The detail expression is evaluated only when the condition fails, so a call such as out.error()
// in it runs only when there is an error to read. The do/while makes the macro a single statement.
#define FUZZ_CHECK(cond, detail) \
  do {                           \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

struct Inner {
  std::string name;
  std::vector<int64_t> ids;
  std::optional<double> ratio;
  static const json::Record<Inner>& JsonFields() {
    static const json::Record<Inner> r{
        json::Field("name", &Inner::name, json::kOmitEmpty),
        json::Field("ids", &Inner::ids, json::kOmitEmpty),
        json::Field("ratio", &Inner::ratio, json::kOmitEmpty),
    };
    return r;
  }
};

// Gives the typed decoder differing targets in one record: a 16-bit integer, a float, raw and
// dynamic values, maps, an owned pointer and nested lists. A new member is exercised only once it
// is also listed in JsonFields.
struct Sample {
  bool flag = false;
  uint16_t port = 0;
  float scale = 0;
  std::string text;
  json::RawMessage raw;
  json::Value any;
  json::ModuleMap modules;
  std::map<std::string, Inner> inners;
  std::unique_ptr<Inner> child;
  std::vector<std::vector<std::string>> lists;
  static const json::Record<Sample>& JsonFields() {
    static const json::Record<Sample> r{
        json::Field("flag", &Sample::flag, json::kOmitEmpty),
        json::Field("port", &Sample::port, json::kOmitEmpty),
        json::Field("scale", &Sample::scale, json::kOmitEmpty),
        json::Field("text", &Sample::text),
        json::Field("raw", &Sample::raw),
        json::Field("any", &Sample::any),
        json::Field("modules", &Sample::modules, json::kOmitEmpty),
        json::Field("inners", &Sample::inners, json::kOmitEmpty),
        json::Field("child", &Sample::child, json::kOmitEmpty),
        json::Field("lists", &Sample::lists, json::kOmitEmpty),
    };
    return r;
  }
};

// Decoding may fail, but then it must say why. On success only the validity of the re-encoded text
// is checked, not equality with src, since a lax decode can drop fields that Sample lacks.
void CheckTyped(std::string_view src, const json::DecodeOptions& options) {
  Sample s;
  orvak::Error err = json::Unmarshal(src, s, options);
  if (err) {
    FUZZ_CHECK(!err.message().empty(), src);
    return;
  }
  auto out = json::Marshal(s);
  FUZZ_CHECK(out.has_value(), out.error().message());
  auto back = json::ParseAll(*out);
  FUZZ_CHECK(back.has_value(), *out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);

  // The end offset tells where the value stops, so other text may follow it in src.
  size_t end = 0;
  auto v = json::Parse(src, &end);
  if (!v) {
    const orvak::Error& err = v.error();
    const bool known = err.Is(json::kSyntaxError) || err.Is(json::kEOF) || err.Is(json::kUnexpectedEOF);
    FUZZ_CHECK(known, err.message());
    if (const auto* se = err.As<json::SyntaxError>()) {
      // Offsets count from 1, so an empty input can never satisfy this with a SyntaxError. The
      // sign is tested before the cast, which would turn a negative offset into a huge one.
      FUZZ_CHECK(se->offset >= 1 && static_cast<size_t>(se->offset) <= size, err.message());
    }
    return 0;
  }
  // The subtraction relies on raw() being a view into src, not a copy. For three spaces and then
  // null, offset is 3 and end is 7.
  const size_t offset = static_cast<size_t>(v->raw().data() - src.data());
  // Must come before the substr below, which throws when offset is past the end of src.
  FUZZ_CHECK(end <= size && offset < end, src);
  FUZZ_CHECK(v->raw() == src.substr(offset, end - offset), src);

  // Encode -> ParseAll -> Encode is stable.
  const std::string first = json::Encode(*v);
  // The second encoding is compared with the first, not with src, whose spacing may differ.
  auto again = json::ParseAll(first);
  FUZZ_CHECK(again.has_value(), first);
  FUZZ_CHECK(json::Encode(*again) == first, first);

  // Re-layout of the source span describes the same value.
  std::string compact;
  // Works on the value's own span, so text after the value never reaches Compact.
  FUZZ_CHECK(json::Compact(v->raw(), compact).ok(), src);
  auto from_compact = json::ParseAll(compact);
  FUZZ_CHECK(from_compact.has_value(), compact);
  FUZZ_CHECK(json::Encode(*from_compact) == first, compact);
  // Indented size grows with depth times width; keep deep inputs fast.
  std::string indented;
  // At two spaces a level, 1000 nested arrays, only 2000 bytes of input, already need about two
  // million spaces. From 2048 bytes on the indent is empty.
  FUZZ_CHECK(json::Indent(v->raw(), indented, "", size < 2048 ? "  " : "").ok(), src);
  auto from_indent = json::ParseAll(indented);
  FUZZ_CHECK(from_indent.has_value(), indented);
  FUZZ_CHECK(json::Encode(*from_indent) == first, indented);

  json::DecodeOptions strict;
  json::DecodeOptions lax;
  lax.disallow_unknown_fields = false;
  CheckTyped(src, strict);
  CheckTyped(src, lax);
  return 0;
}

// The array is static because the returned span only points at it. These seeds are built from
// plain literals, so one with a NUL byte would need the sv suffix or be cut there.
std::span<const std::string_view> FuzzBuiltinSeeds() {
  static const std::string_view kSeeds[] = {
      "",
      "   ",
      "null",
      "[1, -0, 1.5e300, 1e400, -1e-400, 123456789012345678901234567890]",
      R"({"b":1,"a":2,"b":3,"B":{"x":[]},"\u00e9":null})",
      R"("\ud83d\ude00 \ud83d \ude00\ud83d \u0000 \" \\ \/ \b\f\n\r\t <&> )"
      "\xe2\x80\xa8\xe2\x80\xa9\"",
      "\"\xff\xe2\x82 \xed\xa0\x80 \xc0\x80 \xf4\x90\x80\x80\"",
      R"({"flag":true,"port":8080,"scale":0.5,"text":"t","raw":{ "k" : [1, 2] },"any":[{"z":1}],)"
      R"("modules":{"m":{"module":"x"}},"inners":{"i":{"name":"n","ids":[1,-2],"ratio":0.25}},)"
      R"("child":{"name":"c"},"lists":[["a"],[]]})",
      R"({"port":70000})",
      R"({"PORT":1,"Text":"case","unknown":{}})",
      R"({"admin": x})",
      "[1,]",
      "{\"a\":",
      "01",
      "[[[[[[[[[[]]]]]]]]]]",
      "tru",
      "{\"a\" : 1 } trailing",
  };
  return kSeeds;
}
