/*
 * Gives a template its public face: a name plus a shared Set of trees, functions and delimiters.
 * Parse hands the Set to ParseInto, and the execute methods look up a tree in it by name for
 * ExecuteTree, so delimiters and functions have to be in place before the Parse that needs them.
 * The rest is stateless text work: three escapers, and a formatter in which Sprintf reads a
 * conversion into a Conv, FormatOne picks the path by verb and value kind, and Pad applies the
 * width last. Bad formats and arguments become %! marks in the output, not errors.
 */
#include "platform/template/template.h"

#include <cinttypes>
#include <cstdio>

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/base/runes.h"
#include "platform/template/tree.h"

namespace orvak::tmpl {

Template::Template(std::string name) : name_(std::move(name)), set_(std::make_shared<Set>()) {}
Template::~Template() = default;
// Moving hands over the Set and leaves the source with a null set_, so a moved-from Template must
// be assigned to before it is used again.
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Template& Template::Delims(std::string left, std::string right) {
  // An empty argument writes the default back, so Delims("", "") also undoes an earlier choice.
  set_->left = left.empty() ? "{{" : std::move(left);
  set_->right = right.empty() ? "}}" : std::move(right);
  return *this;
}

Template& Template::Funcs(const FuncMap& funcs) {
  for (const auto& [k, f] : funcs) set_->funcs[k] = f;
  return *this;
}

Error Template::Parse(std::string_view text) { return ParseInto(*set_, name_, text); }

Error Template::Execute(std::string& out, const Value& data) const {
  auto it = set_->trees.find(name_);
  if (it == set_->trees.end())
    return Errorf("template: {}: \"{}\" is an incomplete or empty template", name_, name_);
  return ExecuteTree(*set_, it->second, out, data);
}

Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  auto it = set_->trees.find(std::string(name));
  if (it == set_->trees.end())
    return Errorf("template: no template \"{}\" associated with template \"{}\"", name, name_);
  return ExecuteTree(*set_, it->second, out, data);
}

bool Template::Has(std::string_view name) const { return set_->trees.contains(std::string(name)); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Only the input is scanned, so the entities added here are not escaped again. Text that
      // arrives escaped is: "&lt;" comes out as "&amp;lt;".
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below the space and be escaped as a control character.
        if (static_cast<unsigned char>(c) < ' ') {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign goes to the branch below and becomes %2B, so a plus in the result
      // stands only for a space.
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// One conversion of a format: its flags, width and precision.
struct Conv {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: "%.0f" sets prec to 0 and prints no decimals, while
  // "%f" leaves it at -1 and gets six.
  int width = -1;
  int prec = -1;
};

std::string Pad(std::string s, const Conv& sp, bool numeric) {
  // Width counts characters, not bytes.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = sp.width - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 has a fill of 3 and becomes
    // "-00042". Left alignment has returned above, so it wins over zero fill.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

std::string BadVerb(char verb, const Value& v) {
  if (v.is_null()) return fmt::format("%!{}(<nil>)", verb);
  return fmt::format("%!{}({}={})", verb, v.TypeName(), v.String());
}

std::string FormatInt(const Value& v, char verb, const Conv& sp) {
  int64_t i = v.AsInt();
  // Negating as unsigned keeps the smallest int64_t defined: its magnitude 2^63 fits in uint64_t
  // but not in int64_t. The sign is put back after the precision zeros.
  uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  std::string digits;
  switch (verb) {
    case 'd': digits = std::to_string(u); break;
    case 'b': digits = fmt::format("{:b}", u); break;
    case 'o': digits = fmt::format("{:o}", u); if (sp.sharp) digits = "0" + digits; break;
    case 'x': digits = fmt::format("{:x}", u); if (sp.sharp) digits = "0x" + digits; break;
    case 'X': digits = fmt::format("{:X}", u); if (sp.sharp) digits = "0X" + digits; break;
  }
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) digits.insert(0, sp.prec - digits.size(), '0');
  std::string sign = i < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  // A precision turns zero fill off, since it already sets the digit count: "%08.3d" of 7 gives
  // five spaces and "007".
  return Pad(sign + digits, sp, sp.prec < 0);
}

std::string FormatFloatVerb(double d, char verb, const Conv& sp) {
  std::string s;
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    s = FormatFloat(d);
    if (verb == 'G') {
      for (char& c : s) if (c == 'e') c = 'E';
    }
    if (sp.plus && d >= 0) s = "+" + s;
    else if (sp.space && d >= 0) s = " " + s;
  } else {
    // Width and the zero flag stay out of the snprintf format because Pad applies them: "%05.1f"
    // of 3.14159 is "3.1" here and becomes "003.1" below.
    std::string f = "%";
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.sharp) f += '#';
    if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
    f += verb == 'v' ? 'g' : verb;
    char buf[512];
    std::snprintf(buf, sizeof buf, f.c_str(), d);
    s = buf;
  }
  return Pad(s, sp, true);
}

std::string FormatOne(const Value& v, char verb, const Conv& sp) {
  switch (verb) {
    case 'v':
      if (v.kind() == Kind::kFloat) return FormatFloatVerb(v.AsFloat(), 'v', sp);
      if (v.kind() == Kind::kInt) return FormatInt(v, 'd', sp);
      return Pad(v.String(), sp, false);
    case 's': {
      if (v.kind() == Kind::kInt || v.kind() == Kind::kFloat || v.kind() == Kind::kBool) return BadVerb(verb, v);
      std::string s = v.String();
      if (sp.prec >= 0) {
        size_t i = 0;
        // Precision counts characters, and stepping by whole runes keeps the cut from splitting a
        // UTF-8 sequence.
        for (int n = 0; n < sp.prec && i < s.size(); ++n) i += DecodeRune(s, i).len;
        s.resize(i);
      }
      return Pad(s, sp, false);
    }
    case 'q':
      if (v.kind() == Kind::kInt) {
        std::string r;
        AppendRune(r, static_cast<char32_t>(v.AsInt()));
        std::string q = QuoteText(r);
        // Dropping the first and last byte of the quoted text swaps its double quotes for single
        // ones, so 65 gives 'A'.
        return Pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
      }
      if (!v.is_string()) return BadVerb(verb, v);
      return Pad(QuoteText(v.AsString()), sp, false);
    case 'd':
    case 'b':
    case 'o':
      if (v.kind() != Kind::kInt) return BadVerb(verb, v);
      return FormatInt(v, verb, sp);
    case 'x':
    case 'X':
      if (v.kind() == Kind::kInt) return FormatInt(v, verb, sp);
      if (v.is_string()) {
        std::string out;
        for (unsigned char c : v.AsString()) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return Pad(out, sp, false);
      }
      return BadVerb(verb, v);
    case 'c': {
      if (v.kind() != Kind::kInt) return BadVerb(verb, v);
      std::string r;
      AppendRune(r, static_cast<char32_t>(v.AsInt()));
      return Pad(r, sp, false);
    }
    case 't':
      if (v.kind() != Kind::kBool) return BadVerb(verb, v);
      return Pad(v.String(), sp, false);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (!v.is_number()) return BadVerb(verb, v);
      return FormatFloatVerb(v.AsFloat(), verb == 'F' ? 'f' : verb, sp);
    default: return BadVerb(verb, v);
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Conv sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    // A star uses up the next argument even when it is not an integer, so later verbs stay lined
    // up. A negative width means left alignment: "%*d" with -5 and 42 gives "42" and three spaces.
    // A negative precision stays negative, which the formatters read as not given.
    auto number = [&](int& target) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (arg < args.size() && args[arg].kind() == Kind::kInt) {
          target = static_cast<int>(args[arg].AsInt());
          if (target < 0 && &target == &sp.width) {
            sp.minus = true;
            target = -target;
          }
        }
        ++arg;
        return;
      }
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        target = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') target = target * 10 + (format[i++] - '0');
      }
    };
    number(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    // The format ended inside a conversion, as in "50%". Leaving the loop still lets the check for
    // extra arguments run.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A star can move arg past the end too, hence >= and not ==. Scanning goes on, so text after
    // the missing value is still printed.
    if (arg >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += FormatOne(args[arg++], verb, sp);
  }
  if (arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      out += args[k].TypeName() + "=" + args[k].String();
    }
    out += ")";
  }
  return out;
}

}  // namespace orvak::tmpl
