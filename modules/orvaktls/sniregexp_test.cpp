#include "modules/orvaktls/sniregexp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvaktls {
namespace {

namespace orvakfile = orvakconfig::orvakfile;
using ::testing::HasSubstr;

Result<MatchRegexp> Provisioned(std::string name, std::string pattern) {
  MatchRegexp re;
  re.name = std::move(name);
  re.pattern = std::move(pattern);
  Context ctx;
  if (Error err = re.Provision(ctx)) return Fail(err);
  if (Error err = re.Validate()) return Fail(err);
  return re;
}

TEST(SNIRegexpTest, MatchPublishesGroupsByNumberAndNameWithAndWithoutTheMatcherName) {
  auto re = Provisioned("site", R"(^(?P<sub>[a-z]+)\.(example)\.(test)?(com)?$)");
  ASSERT_TRUE(re) << re.error();
  auto repl = NewReplacer();
  ASSERT_TRUE(re->Match("shop.example.com", *repl));
  struct Want {
    std::string key, value;
  };
  for (const Want& w : std::initializer_list<Want>{{"tls.regexp.0", "shop.example.com"},
                                                   {"tls.regexp.1", "shop"},
                                                   {"tls.regexp.site.2", "example"},
                                                   {"tls.regexp.3", ""},  // took no part
                                                   {"tls.regexp.site.3", ""},
                                                   {"tls.regexp.sub", "shop"},
                                                   {"tls.regexp.site.sub", "shop"}}) {
    auto got = repl->GetString(w.key);
    ASSERT_TRUE(got.second) << w.key;
    EXPECT_EQ(got.first, w.value) << w.key;
  }
  EXPECT_FALSE(re->Match("shop.example.org", *repl));

  // Without a name only the plain keys exist.
  auto plain = Provisioned("", "(a)");
  ASSERT_TRUE(plain);
  auto r2 = NewReplacer();
  ASSERT_TRUE(plain->Match("xa", *r2));
  EXPECT_TRUE(r2->Get("tls.regexp.1").second);
  EXPECT_FALSE(r2->Get("tls.regexp..1").second);
}

TEST(SNIRegexpTest, ProvisionAndValidateErrors) {
  struct Case {
    std::string name, pattern, want;  // want empty: fine
  };
  const Case cases[] = {
      {"", "a(", "compiling matcher regexp a(: "},
      {"", "(a)\\1", "compiling matcher regexp (a)\\1: "},  // no back-references
      {"a-b", "x", ""},
      {"-", "x", "invalid regexp name (must contain only word characters): -"},
      {"", "{env.ORVAK_SNI_RE_TEST_UNSET}^x$", ""},  // unknown placeholders become empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.pattern);
    auto re = Provisioned(c.name, c.pattern);
    if (c.want.empty()) {
      EXPECT_TRUE(re) << re.error();
    } else {
      ASSERT_FALSE(re);
      EXPECT_THAT(re.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(SNIRegexpTest, ConfigLanguageForm) {
  struct Case {
    std::string text, json, error;
  };
  const Case cases[] = {
      {"sni_regexp ^a", R"({"name":"ctx","pattern":"^a"})", ""},
      {"sni_regexp n ^a", R"({"name":"n","pattern":"^a"})", ""},
      {"sni_regexp", "", "wrong argument count"},
      {"sni_regexp a b c", "", "wrong argument count"},
      {"sni_regexp a\nsni_regexp b", "", "regular expression can only be used once per named matcher"},
      {"sni_regexp a {\n x\n}", "", "malformed regexp matcher: blocks are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = orvakfile::Tokenize(c.text, "Orvakfile");
    ASSERT_TRUE(tokens);
    orvakfile::Dispenser d(std::move(*tokens));
    d.SetContext("matcher_name", std::string("ctx"));
    MatchServerNameRE m;
    Error err = m.UnmarshalOrvakfile(d);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(*m.EncodeModuleJSON(), c.json);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      if (c.error.starts_with("malformed") || c.error.starts_with("regular")) {
        EXPECT_THAT(err.message(), HasSubstr("Orvakfile:"));
      }
    }
  }
}

TEST(SNIRegexpTest, HandshakeMatchOnTheServerName) {
  MatchServerNameRE m;
  ASSERT_FALSE(m.DecodeModuleJSON(R"({"pattern":"^(api|www)\\.a\\.test$"})"));
  Context ctx;
  ASSERT_FALSE(m.Provision(ctx));
  for (auto [name, want] : {std::pair{"api.a.test", true}, {"www.a.test", true}, {"x.api.a.test", false}, {"", false}}) {
    net::ClientHello hello;
    hello.server_name = name;
    EXPECT_EQ(m.Match(hello, {}), want) << name;
  }
}

}  // namespace
}  // namespace orvak::modules::orvaktls
