// Golden Orvakfile -> JSON pairs: every testdata/*.txt is an input, a line
// of ten dashes, the expected output (the indented JSON, or "error: ..."),
// and optionally another dashed line followed by the expected warnings, one
// per line in Warning::String() form. ORVAK_UPDATE_GOLDEN=1 rewrites the
// expected sections from what the adapter gives. Those under
// testdata/testmodules/ use the stand-in plug-ins of this test binary, which
// the executable lacks.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "modules/standard/standard.h"
#include "orvakconfig/configadapters.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/test_modules_test_util.h"
#include "platform/json/writer.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "----------\n";


struct Golden {
  std::string input;
  std::string output;
  std::string warnings;
  bool hasWarnings = false;
};

Golden ParseGolden(const std::string& text) {
  Golden g;
  size_t first = text.find(kSeparator);
  if (first == std::string::npos) {
    g.input = text;
    return g;
  }
  g.input = text.substr(0, first);
  std::string rest = text.substr(first + kSeparator.size());
  size_t second = rest.find(kSeparator);
  if (second == std::string::npos) {
    g.output = rest;
  } else {
    g.output = rest.substr(0, second);
    g.warnings = rest.substr(second + kSeparator.size());
    g.hasWarnings = true;
  }
  return g;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What `orvak adapt --pretty` prints, and the warnings.
std::pair<std::string, std::string> Adapt(const std::string& input) {
  std::shared_ptr<orvakconfig::Adapter> adapter = GetAdapter("orvakfile");
  if (!adapter) return {"error: no orvakfile adapter\n", ""};
  AdapterOptions options{{"filename", std::string("Orvakfile")}};
  AdaptResult r = adapter->Adapt(input, &options);
  std::string warnings;
  for (const Warning& w : r.warnings) warnings += w.String() + "\n";
  if (r.err) return {"error: " + r.err.message() + "\n", warnings};
  std::string indented;
  if (Error err = json::Indent(r.json, indented, "", "\t")) return {"error: indent: " + err.message() + "\n", warnings};
  return {indented + "\n", warnings};
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

fs::path TestdataDir() {
  const char* src = std::getenv("ORVAK_SOURCE_DIR");
  return fs::path(src ? src : ".") / "orvakconfig" / "httporvakfile" / "testdata";
}

TEST_P(GoldenTest, Adapts) {
  modules::standard::Register();
  testmodules::Register();
  const fs::path path = TestdataDir() / GetParam();
  const Golden g = ParseGolden(ReadFile(path));
  auto [output, warnings] = Adapt(g.input);

  if (const char* update = std::getenv("ORVAK_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << g.input << kSeparator << output;
    if (!warnings.empty()) out << kSeparator << warnings;
    return;
  }
  EXPECT_EQ(output, g.output) << "file: " << path;
  EXPECT_EQ(warnings, g.hasWarnings ? g.warnings : std::string()) << "file: " << path;
}

std::vector<std::string> GoldenFiles() {
  std::vector<std::string> names;
  for (const std::string sub : {"", "testmodules/"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(TestdataDir() / sub, ec)) {
      if (e.path().extension() == ".txt") names.push_back(sub + e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 4);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Testdata, GoldenTest, ::testing::ValuesIn(GoldenFiles()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenTest);

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
