#include "cmd/env_file.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/storage.h"
#include "core/test_env.h"

namespace orvak::orvakcmd {
namespace {

using ::testing::HasSubstr;
using Vars = std::map<std::string, std::string>;

Result<Vars> Parse(const std::string& text) {
  std::istringstream in(text);
  return parseEnvFile(in);
}

TEST(ParseEnvFileTest, Accepted) {
  struct Case {
    const char* name;
    std::string text;
    Vars want;
  } cases[] = {
      {"comments and blanks only", "# one\n\n   \n\t# two\n", {}},
      {"plain, trimmed, CRLF, no final LF", "  A=1  \r\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"export prefix", "export FOO=bar\n", {{"FOO", "bar"}}},
      {"empty value", "FOO=\n", {{"FOO", ""}}},
      {"equals signs after the first belong to the value", "FOO=a=b\n", {{"FOO", "a=b"}}},
      {"comment after blank", "FOO=bar # note\n", {{"FOO", "bar"}}},
      {"comment without blank", "FOO=a#b\n", {{"FOO", "a"}}},
      // A '#' between the quotes is part of the value.
      {"hash inside quotes", "FOO=\"a # b\"\n", {{"FOO", "a # b"}}},
      {"hash inside single quotes, then a comment", "FOO='x#y' # c\n", {{"FOO", "x#y"}}},
      {"double quotes", "FOO=\"bar\"\n", {{"FOO", "bar"}}},
      {"single quotes", "FOO='bar'\n", {{"FOO", "bar"}}},
      {"quoted value then comment", "FOO=\"bar\" # note\nNEXT=1\n", {{"FOO", "bar"}, {"NEXT", "1"}}},
      {"escapes kept on one line", "FOO=\"a\\\"b\"\n", {{"FOO", "a\\\"b"}}},
      {"unquoted backslashes kept", "FOO=c:\\dir\\\n", {{"FOO", "c:\\dir\\"}}},
      {"multi-line value, continuation untrimmed", "FOO=\"first\n  second \"\n", {{"FOO", "first\n  second "}}},
      {"multi-line value unescapes its quotes", "FOO=\"say \\\"hi\n\\\"there\\\"\"\n",
       {{"FOO", "say \"hi\n\"there\""}}},
      {"single-quoted multi-line value", "FOO='a\nb'\nBAR=2\n", {{"FOO", "a\nb"}, {"BAR", "2"}}},
      {"unclosed quote takes the rest of the file", "FOO=\"open\nA=1\n# not a comment\n",
       {{"FOO", "open\nA=1\n# not a comment"}}},
      {"last line of a key wins", "FOO=1\nFOO=2\n", {{"FOO", "2"}}},
  };
  for (const Case& c : cases) {
    Result<Vars> got = Parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseEnvFileTest, Refused) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"A=1\nnoequals\n", "can't parse line 2; line should be in KEY=VALUE format"},
      {"=value\n", "missing or empty key on line 1"},
      {"export =value\n", "missing or empty key on line 1"},
      {"FOO =bar\n", "invalid key on line 1: contains whitespace: FOO "},
      {"export  FOO=bar\n", "invalid key on line 1: contains whitespace:  FOO"},
      {"FOO= bar\n", "invalid value on line 1: whitespace before value: ' bar'"},
      {"FOO=\"a\" b\n", "invalid value on line 1: unexpected text after closing quote: 'b'"},
      {"FOO=\"\tbar\"\nBAR=\t1\n", "invalid value on line 2: whitespace before value: '\t1'"},
      // Lines of a multi-line value are counted.
      {"\n# c\nFOO=\"first\nsecond\"\nbroken\n", "can't parse line 5; line should be in KEY=VALUE format"},
  };
  for (const Case& c : cases) {
    Result<Vars> got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(ParseEnvFileTest, LineLengthLimit) {
  const std::string longest = "A=" + std::string(65535 - 2, 'x');
  Result<Vars> ok = Parse(longest + "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->at("A").size(), 65533u);

  Result<Vars> too_long = Parse("B=1\n" + longest + "y\n");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().message(), HasSubstr("line 2 too long"));
}

class LoadEnvFromFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("envfile_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
  testing_env::ScopedEnv env_;
};

TEST_F(LoadEnvFromFileTest, AddsOnlyMissingVariablesAndMovesTheAutosavePath) {
  env_.Set("ENVFILE_TEST_SET", "kept");
  env_.Set("ENVFILE_TEST_EMPTY", "");
  env_.Set("ENVFILE_TEST_NEW", nullptr);
  env_.Set("XDG_CONFIG_HOME", nullptr);
  env_.Set("HOME", dir_.c_str());
  ReloadDirectories();
  const std::string xdg = (dir_ / "xdg").string();

  std::string path = Write("vars.env",
                           "ENVFILE_TEST_SET=new\nENVFILE_TEST_EMPTY=new\nENVFILE_TEST_NEW=added\n"
                           "XDG_CONFIG_HOME=" + xdg + "\n");
  ASSERT_FALSE(loadEnvFromFile(path));
  EXPECT_STREQ(std::getenv("ENVFILE_TEST_SET"), "kept");
  EXPECT_STREQ(std::getenv("ENVFILE_TEST_EMPTY"), "");
  EXPECT_STREQ(std::getenv("ENVFILE_TEST_NEW"), "added");
  EXPECT_EQ(ConfigAutosavePath(), xdg + "/orvak/autosave.json");

  env_.Set("XDG_CONFIG_HOME", nullptr);
  ReloadDirectories();
}

TEST_F(LoadEnvFromFileTest, Errors) {
  Error missing = loadEnvFromFile((dir_ / "none.env").string());
  EXPECT_EQ(missing.message(), "reading environment file: open " + (dir_ / "none.env").string() +
                                   ": no such file or directory");

  env_.Set("ENVFILE_TEST_PARTIAL", nullptr);
  Error bad = loadEnvFromFile(Write("bad.env", "ENVFILE_TEST_PARTIAL=1\nbad line\n"));
  EXPECT_EQ(bad.message(), "parsing environment file: can't parse line 2; line should be in KEY=VALUE format");
  // Nothing of a file that fails to parse is set.
  EXPECT_EQ(std::getenv("ENVFILE_TEST_PARTIAL"), nullptr);
}

}  // namespace
}  // namespace orvak::orvakcmd
