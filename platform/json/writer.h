// The JSON writer and its output rules: `<`, `>`, `&` escaped unless told
// otherwise, U+2028/U+2029 escaped, invalid UTF-8 replaced, numbers in the
// shortest form that reads back to the same value, generic objects written
// with their members sorted by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/value.h"

namespace orvak::json {

// A value the writer cannot represent (NaN, an infinity) or a misuse of the
// writer; the output is not to be used.
inline constexpr ErrorKind kUnsupportedValue{"json: unsupported value"};

struct WriteOptions {
  bool escape_html = true;
  std::string prefix;  // starts every new line when indenting
  std::string indent;  // one level of indentation; empty writes compact JSON
};

// Streams one JSON value into a string, placing commas, colons and
// indentation itself. The first error is kept; after it the output is not
// valid, though writing may go on.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  void BeginObject();
  void EndObject();
  void Key(std::string_view name);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void Float(float f);  // shortest form at float precision
  // A number literal written as given; the caller vouches for its grammar.
  void NumberLiteral(std::string_view text);
  // Already-encoded JSON: checked, compacted (strings kept byte for byte,
  // HTML-escaped when the writer escapes HTML) and indented to fit.
  void Raw(std::string_view json);

  const Error& error() const { return error_; }
  bool ok() const { return error_.ok(); }
  // Records an error (the first one wins), e.g. from a type's own encoder.
  void SetError(Error err);

  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  const WriteOptions& options() const { return options_; }

 private:
  friend Error Compact(std::string_view, std::string&, bool);
  friend Error Indent(std::string_view, std::string&, std::string_view, std::string_view);

  struct Level {
    bool object;
    bool empty = true;
    bool after_key = false;
  };

  bool BeforeValue();
  void Newline(size_t depth);
  void Close(bool object);
  void AppendQuoted(std::string_view s);
  void AppendRawString(std::string_view quoted);
  Error Relayout(std::string_view json);

  WriteOptions options_;
  bool indenting_;
  std::string out_;
  std::vector<Level> stack_;
  bool wrote_top_ = false;
  Error error_;
};

// Writes `v`; object members sorted by name in byte order, a later duplicate
// winning; numbers in the shortest form that reads back as the same double
// (FormatDouble), integers built in code exactly. NaN and infinities are
// errors.
void Encode(Writer& w, const Value& v);
std::string Encode(const Value& v, const WriteOptions& options = {});

// Re-layout of one JSON value, keeping member order, duplicates, number
// literals and string bytes. Both append to `out` and leave it unchanged on
// error.
Error Compact(std::string_view src, std::string& out, bool escape_html = true);
Error Indent(std::string_view src, std::string& out, std::string_view prefix, std::string_view indent);

std::string Quote(std::string_view s, bool escape_html = true);

// Plain decimal for 1e-6 <= |d| < 1e21 (and zero), else exponent form
// ("1e+21", "1e-7"). Empty for NaN and infinities.
std::string FormatDouble(double d);
std::string FormatFloat(float f);

}  // namespace orvak::json
