/*
 * Tests the number and boolean parsers, flag parsing through a Command, the typed getters, the
 * fatal checks on definitions and the help table. Most tests are tables of input and expected
 * result, with the input as the failure label. FlagParseTest gives its tests a command with flags
 * of each type; the tables parse many argument lists with that one command, which works because a
 * parse begins from the defaults.
 */
#include "platform/cli/flags.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cli/command.h"

namespace orvak::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Covers each base, the places where underscores may stand, and both sides of the 64-bit limits.
// Range errors expect the saturated limit as value and syntax errors expect 0; the last row has
// both faults and must count as a syntax error.
TEST(ParseIntTest, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t value;
    IntStatus status;
  } cases[] = {
      {"0", 0, IntStatus::kOk},
      {"42", 42, IntStatus::kOk},
      {"+7", 7, IntStatus::kOk},
      {"-7", -7, IntStatus::kOk},
      {"0xff", 255, IntStatus::kOk},
      {"0XFF", 255, IntStatus::kOk},
      {"-0x10", -16, IntStatus::kOk},
      {"010", 8, IntStatus::kOk},
      {"0o17", 15, IntStatus::kOk},
      {"0b101", 5, IntStatus::kOk},
      {"1_000", 1000, IntStatus::kOk},
      {"0x_1f", 31, IntStatus::kOk},
      {"0_7", 7, IntStatus::kOk},
      {"9223372036854775807", kMax, IntStatus::kOk},
      {"-9223372036854775808", kMin, IntStatus::kOk},
      {"9223372036854775808", kMax, IntStatus::kRange},
      {"-9223372036854775809", kMin, IntStatus::kRange},
      {"0xffffffffffffffffff", kMax, IntStatus::kRange},
      {"", 0, IntStatus::kSyntax},
      {"-", 0, IntStatus::kSyntax},
      {"12abc", 0, IntStatus::kSyntax},
      {"0x", 0, IntStatus::kSyntax},
      {"08", 0, IntStatus::kSyntax},
      {"0b2", 0, IntStatus::kSyntax},
      {"_1", 0, IntStatus::kSyntax},
      {"1_", 0, IntStatus::kSyntax},
      {"1__0", 0, IntStatus::kSyntax},
      {" 1", 0, IntStatus::kSyntax},
      {"1.5", 0, IntStatus::kSyntax},
      {"99999999999999999999x", 0, IntStatus::kSyntax},
  };
  for (const Case& c : cases) {
    ParsedInt p = ParseInt(c.text);
    EXPECT_EQ(p.value, c.value) << c.text;
    EXPECT_EQ(p.status, c.status) << c.text;
  }
}

TEST(ParseBoolTest, AcceptsExactlyTheListedForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Near misses: other words, mixed case and a leading space must give no value at all, which
  // differs from false.
  for (const char* bad : {"", "yes", "no", "tRUE", "on", "2", " true"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

// A command with one flag of each type, parsed from various argument lists.
class FlagParseTest : public ::testing::Test {
 protected:
  // Only envfile has a list default, so it shows whether a given value replaces or extends it. It
  // also has no shorthand, while watch and diff are two bools that can share one dash.
  FlagParseTest() : cmd("test") {
    cmd.Flags().String("config", "c", "", "Configuration file");
    cmd.Flags().String("adapter", "a", "orvakfile", "Adapter");
    cmd.Flags().Bool("watch", "w", false, "Watch");
    cmd.Flags().Bool("diff", "d", false, "Diff");
    cmd.Flags().Int64("num", "n", 5, "Number");
    cmd.Flags().StringList("envfile", "", {"default.env"}, "Env files");
    cmd.Flags().StringArray("header", "H", {}, "Header fields");
  }
  // The lookup result is dereferenced directly, so the name has to be one defined in the
  // constructor.
  std::string Value(const char* name) { return cmd.LookupFlag(name)->ValueText(); }
  Command cmd;
};

// Each row lists only the flags it cares about. In "-wdca.json" the bools w and d take no value,
// so parsing goes on to c, which takes the remaining "a.json". With "--envfile a,b --envfile=c"
// the first occurrence drops default.env and the second appends, giving "a,b,c".
TEST_F(FlagParseTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> want;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, {{"config", ""}, {"adapter", "orvakfile"}, {"watch", "false"}, {"num", "5"}, {"envfile", "default.env"}}, {}},
      {{"--config", "a.json"}, {{"config", "a.json"}}, {}},
      {{"--config=a.json"}, {{"config", "a.json"}}, {}},
      {{"--config="}, {{"config", ""}}, {}},
      {{"-c", "a.json"}, {{"config", "a.json"}}, {}},
      {{"-ca.json"}, {{"config", "a.json"}}, {}},
      {{"-c=a.json"}, {{"config", "a.json"}}, {}},
      {{"--config", "-x"}, {{"config", "-x"}}, {}},  // a value may look like a flag
      {{"--watch"}, {{"watch", "true"}}, {}},
      {{"--watch=false"}, {{"watch", "false"}}, {}},
      {{"--watch=T"}, {{"watch", "true"}}, {}},
      {{"-w"}, {{"watch", "true"}, {"diff", "false"}}, {}},
      {{"-wd"}, {{"watch", "true"}, {"diff", "true"}}, {}},
      {{"-wdca.json"}, {{"watch", "true"}, {"diff", "true"}, {"config", "a.json"}}, {}},
      {{"-wc", "x"}, {{"watch", "true"}, {"config", "x"}}, {}},
      {{"--num", "0x10"}, {{"num", "16"}}, {}},
      {{"-n-3"}, {{"num", "-3"}}, {}},
      {{"--envfile", "a,b", "--envfile=c"}, {{"envfile", "a,b,c"}}, {}},
      {{"--envfile="}, {{"envfile", ""}}, {}},
      // An array keeps each occurrence whole, commas and empty values too.
      {{"-H", "A: x, y", "--header=", "--header", "B: z"}, {{"header", "A: x, y,,B: z"}}, {}},
      {{"x", "--watch", "y"}, {{"watch", "true"}}, {"x", "y"}},  // flags interspersed
      {{"-"}, {}, {"-"}},
      {{"--", "--watch", "-c"}, {{"watch", "false"}}, {"--watch", "-c"}},
      {{"--config", "a", "--config", "b"}, {{"config", "b"}}, {}},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // An Error tests true on failure. ASSERT ends the test here, since values after a failed parse
    // would say nothing about the row.
    ASSERT_FALSE(cmd.ParseFlags(c.args)) << label;
    for (auto [name, want] : c.want) EXPECT_EQ(Value(name), want) << label << " flag " << name;
    EXPECT_EQ(cmd.Args(), c.positional) << label;
  }
}

// The messages name the part at fault: "--nope=1" is reported without its value, while an unknown
// letter in "-wx" is shown together with the whole argument. Conversion errors use the flag's
// display form, such as "-n, --num", whichever form was typed.
TEST_F(FlagParseTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-wx"}, "unknown shorthand flag: 'x' in -wx"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"-wc"}, "flag needs an argument: 'c' in -wc"},
      {{"--watch=yes"}, "invalid argument \"yes\" for \"-w, --watch\" flag: not a boolean"},
      {{"--num", "12abc"}, "invalid argument \"12abc\" for \"-n, --num\" flag: not an integer"},
      {{"-n", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --num\" flag: value out of range"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    Error e = cmd.ParseFlags(c.args);
    EXPECT_EQ(e.message(), c.error) << ::testing::PrintToString(c.args);
  }
}

// The first parse leaves a scalar, a list and a positional argument behind; the empty second parse
// must undo all three. Without that, the next --envfile would append to old items instead of
// replacing the default.
TEST_F(FlagParseTest, ParseStartsFromDefaults) {
  ASSERT_FALSE(cmd.ParseFlags({"--config", "a", "--envfile", "x", "p"}));
  ASSERT_FALSE(cmd.ParseFlags({}));
  EXPECT_EQ(Value("config"), "");
  // The value alone would not prove a reset, because the changed mark is what tells an explicit
  // empty value from the default.
  EXPECT_FALSE(cmd.Flags().Changed("config"));
  EXPECT_THAT(*cmd.Flags().GetStringList("envfile"), ElementsAre("default.env"));
  EXPECT_THAT(cmd.Args(), IsEmpty());
}

// Reads values after conversion: "1_000" arrives as the number 1000 and "a,b" as two items. Flags
// that were not given, header and adapter, return their defaults.
TEST_F(FlagParseTest, TypedGetters) {
  ASSERT_FALSE(cmd.ParseFlags({"-w", "-n", "1_000", "--envfile", "a,b"}));
  EXPECT_EQ(*cmd.Flags().GetBool("watch"), true);
  EXPECT_EQ(*cmd.Flags().GetInt64("num"), 1000);
  EXPECT_THAT(*cmd.Flags().GetStringList("envfile"), ElementsAre("a", "b"));
  EXPECT_THAT(*cmd.Flags().GetStringArray("header"), IsEmpty());
  EXPECT_FALSE(cmd.Flags().GetStringArray("envfile").has_value());  // a list, not an array
  EXPECT_EQ(*cmd.Flags().GetString("adapter"), "orvakfile");
  EXPECT_FALSE(cmd.Flags().GetString("watch").has_value());  // wrong type
  // An undefined name yields an error result, the same way as a wrong type, and does not stop the
  // process.
  EXPECT_FALSE(cmd.Flags().GetString("missing").has_value());
}

// EXPECT_DEATH runs each block in a child process and matches the text against its error output,
// so the test program itself survives.
TEST(FlagSetDeathTest, RedefinitionStopsTheProcess) {
  // The second flag has no shorthand, so only the repeated name can trigger the stop.
  EXPECT_DEATH(
      {
        FlagSet fs;
        fs.String("config", "c", "", "");
        fs.Bool("config", "", false, "");
      },
      "flag redefined: config");
  // The names differ here, which leaves the shared 'c' as the only conflict.
  EXPECT_DEATH(
      {
        FlagSet fs;
        fs.String("config", "c", "", "");
        fs.Bool("check", "c", false, "");
      },
      "'c' shorthand");
}

TEST(FlagUsagesTest, AlignsAndShowsTypesAndDefaults) {
  Command cmd("x");
  cmd.Flags().String("adapter", "a", "orvakfile", "Name of config adapter");
  cmd.Flags().StringList("envfile", "", {}, "Environment file(s) to load");
  cmd.Flags().Bool("pretty", "p", false, "Format the output");
  cmd.Flags().Int64("count", "", 3, "How many\ntimes");
  // The flag is hidden through the reference the definition returns, so it must be absent from the
  // table. The pretty and envfile lines show no default because theirs are false and an empty
  // list.
  cmd.Flags().Bool("secret", "", false, "never shown").hidden = true;
  EXPECT_EQ(FlagUsages(cmd.Flags().Visible()),
            "  -a, --adapter string    Name of config adapter (default \"orvakfile\")\n"
            "      --count int         How many\n"
            "                          times (default 3)\n"
            "      --envfile strings   Environment file(s) to load\n"
            "  -p, --pretty            Format the output");
}

}  // namespace
}  // namespace orvak::cli
