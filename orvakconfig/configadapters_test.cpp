#include "orvakconfig/configadapters.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/modules.h"

namespace orvak::orvakconfig {
namespace {

using ::testing::HasSubstr;

class EchoAdapter : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, AdapterOptions* options) override {
    AdaptResult r;
    r.json = "{\"echo\":" + json::Quote(body) + "}";
    if (options) (*options)["seen"] = true;
    r.warnings.push_back(Warning{.Message = "echoed"});
    return r;
  }
};

TEST(WarningTest, TextAndJSON) {
  Warning full{.File = "Orvakfile", .Line = 12, .Directive = "reverse_proxy", .Message = "upstream is down"};
  EXPECT_EQ(full.String(), "Orvakfile:12 (reverse_proxy): upstream is down");
  EXPECT_EQ(Warning{.Message = "only this"}.String(), ":0: only this");

  EXPECT_EQ(*json::Marshal(Warning{}), "{}");
  EXPECT_EQ(*json::Marshal(full),
            R"({"file":"Orvakfile","line":12,"directive":"reverse_proxy","message":"upstream is down"})");
}

TEST(AdapterRegistryTest, LookupIsExactAndRegistersAModule) {
  RegisterAdapter("echo", std::make_shared<EchoAdapter>());
  ASSERT_NE(GetAdapter("echo"), nullptr);
  EXPECT_EQ(GetAdapter("Echo"), nullptr);
  EXPECT_EQ(GetAdapter("ech"), nullptr);
  EXPECT_EQ(GetAdapter("echo "), nullptr);

  AdapterOptions opts;
  AdaptResult r = GetAdapter("echo")->Adapt("a<b", &opts);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.json, R"({"echo":"a\u003cb"})");
  EXPECT_TRUE(opts.contains("seen"));

  // The module shows up in listings and adapts like the adapter it wraps.
  Result<ModuleInfo> info = GetModule("orvak.adapters.echo");
  ASSERT_TRUE(info.has_value()) << info.error();
  std::unique_ptr<Module> mod = info->New();
  EXPECT_EQ(mod->OrvakModule().ID.str(), "orvak.adapters.echo");
  auto* as_adapter = dynamic_cast<Adapter*>(mod.get());
  ASSERT_NE(as_adapter, nullptr);
  EXPECT_EQ(as_adapter->Adapt("x", nullptr).json, R"({"echo":"x"})");
}

TEST(AdapterRegistryDeathTest, DuplicateNameStopsTheProcess) {
  EXPECT_DEATH(
      {
        RegisterAdapter("orvakfile", std::make_shared<EchoAdapter>());
        RegisterAdapter("orvakfile", std::make_shared<EchoAdapter>());
      },
      "orvakfile: already registered");
}

struct Inner {
  int n = 0;
  static const json::Record<Inner>& JsonFields() {
    static const json::Record<Inner> r{json::Field("n", &Inner::n)};
    return r;
  }
};

// Members declared out of name order, to see that the helper sorts them.
struct Handler {
  std::string b{};
  std::string a{};
  double ratio = 0;
  int64_t big = 0;
  std::vector<Inner> list{};
  std::string handler{};
  static const json::Record<Handler>& JsonFields() {
    static const json::Record<Handler> r{
        json::Field("b", &Handler::b),
        json::Field("a", &Handler::a),
        json::Field("ratio", &Handler::ratio, json::kOmitEmpty),
        json::Field("big", &Handler::big, json::kOmitEmpty),
        json::Field("list", &Handler::list, json::kOmitEmpty),
        json::Field("handler", &Handler::handler, json::kOmitEmpty),
    };
    return r;
  }
};

TEST(JSONHelpersTest, EncodesWithHTMLEscapingAndWarnsOnFailure) {
  std::vector<Warning> warnings;
  EXPECT_EQ(JSON(std::map<std::string, std::string>{{"z", "<&>"}, {"a", "1"}}, &warnings).bytes,
            R"({"a":"1","z":"\u003c\u0026\u003e"})");
  EXPECT_TRUE(warnings.empty());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(JSON(nan, &warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0].Message, HasSubstr("unsupported value"));
  EXPECT_EQ(warnings[0].File, "");
  EXPECT_EQ(warnings[0].Line, 0);

  // Without a list the failure is silent.
  EXPECT_TRUE(JSON(nan).empty());
}

TEST(JSONHelpersTest, ModuleObjectSortsMembersAndSetsTheInlineKey) {
  std::vector<Warning> warnings;
  Handler h{.b = "2", .a = "1"};
  EXPECT_EQ(JSONModuleObject(h, "handler", "static_response", &warnings).bytes,
            R"({"a":"1","b":"2","handler":"static_response"})");

  // An existing member of that name is replaced; numbers pass through a
  // double, nested ones too.
  h.handler = "old";
  h.ratio = 1e21;
  h.big = (int64_t{1} << 53) + 1;
  h.list = {Inner{.n = 7}};
  EXPECT_EQ(JSONModuleObject(h, "handler", "file_server", &warnings).bytes,
            R"({"a":"1","b":"2","big":9007199254740992,"handler":"file_server","list":[{"n":7}],"ratio":1e+21})");
  EXPECT_TRUE(warnings.empty());
}

TEST(JSONHelpersTest, ModuleObjectOfNonObjectsWarns) {
  std::vector<Warning> warnings;
  EXPECT_TRUE(JSONModuleObject(std::vector<int>{1, 2}, "handler", "x", &warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0].Message, HasSubstr("cannot unmarshal array"));

  EXPECT_TRUE(JSONModuleObject(std::numeric_limits<double>::infinity(), "handler", "x", &warnings).empty());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[1].Message, HasSubstr("unsupported value"));

  EXPECT_TRUE(JSONModuleObject(std::string("text"), "handler", "x").empty());
}

TEST(JSONHelpersTest, ModuleObjectReportsSyntaxErrorsWithOffset) {
  std::vector<Warning> warnings;
  EXPECT_TRUE(detail::ModuleObjectFromEncoding(R"({"a":1,})", "handler", "x", &warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Message, "invalid character '}' looking for beginning of object key string, at offset 8");
}

}  // namespace
}  // namespace orvak::orvakconfig
