// Fuzzes the Orvakfile lexer, parser and formatter: nothing may crash, errors
// must carry a message, and the formatter's output must be a fixed point
// (formatting it again changes nothing), for input that parses and for any
// other input too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/formatter.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "orvakconfig/orvakfile/parse.h"

namespace of = orvak::orvakconfig::orvakfile;

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "orvakfile_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)     \
  do {                               \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

// Walks every segment the way a directive parser does, so the dispenser's
// cursor rules run over arbitrary token shapes.
void WalkSegments(const std::vector<of::ServerBlock>& blocks) {
  for (const of::ServerBlock& b : blocks) {
    for (const of::Segment& seg : b.Segments) {
      of::Dispenser d(seg);
      while (d.Next()) {
        d.RemainingArgs();
        for (const int64_t level = d.Nesting(); d.NextBlock(level);) {
          d.CountRemainingArgs();
          (void)d.ScalarVal();
        }
      }
      FUZZ_CHECK(!d.ArgErr().message().empty(), "ArgErr");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);

  auto tokens = of::Tokenize(src, "Orvakfile");
  if (!tokens) FUZZ_CHECK(!tokens.error().message().empty(), src);

  const std::string formatted = of::Format(src);
  FUZZ_CHECK(!formatted.empty() && formatted.back() == '\n', src);
  FUZZ_CHECK(of::Format(formatted) == formatted, src);

  // Imports would read the machine's files (some endless, like /dev/zero):
  // inputs that hold one are lexed and formatted only.
  auto expanded = of::allTokens("Orvakfile", src);
  if (!expanded) return 0;
  for (const of::Token& t : *expanded) {
    if (t.Text == "import") return 0;
  }
  auto blocks = of::Parse("Orvakfile", src);
  if (!blocks) {
    FUZZ_CHECK(!blocks.error().message().empty(), src);
    return 0;
  }
  WalkSegments(*blocks);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  static const std::string_view kSeeds[] = {
      "",
      "{\n\tdebug\n}\n\nexample.com {\n\troot * /srv\n\tfile_server\n}\n",
      "a.com, b.com\nrespond \"hi there\" 200\n",
      "(snip) {\n\theader X {args[0]} {args[:]}\n}\n&(route) {\n\tlog\n}\ns {\n\tinvoke route\n}\n",
      "s {\n\trespond <<EOF\n\t\t<p>{$HOME}</p>\n\t\tEOF 200\n}\n",
      "s {\n\td a \\\n\t\tb `x\ny` \"q\\\"t\"\n\t# comment {\n}\n",
      "s { d }",
      "a {\r\n}\r\n} b {\n\t{}\n<<E!\n\\<<x\n",
      "\xEF\xBB\xBF\xFFs\xC2\xA0{\n\t\xE3\x80\x80x\n}",
  };
  return kSeeds;
}
