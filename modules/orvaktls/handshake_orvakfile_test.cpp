#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/sniregexp.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvaktls {
namespace {

namespace orvakfile = orvakconfig::orvakfile;
using ::testing::HasSubstr;

std::unique_ptr<Module> New(std::string_view name) {
  if (name == "sni") return std::make_unique<MatchServerName>();
  if (name == "remote_ip") return std::make_unique<MatchRemoteIP>();
  return std::make_unique<MatchLocalIP>();
}

// The matcher named first in `text`, read from all of the text.
Result<std::unique_ptr<Module>> Parse(const std::string& text) {
  auto tokens = orvakfile::Tokenize(text, "Orvakfile");
  if (!tokens) return Fail(tokens.error());
  orvakfile::Dispenser d(std::move(*tokens));
  std::unique_ptr<Module> m = New(text.substr(0, text.find(' ')));
  if (Error err = dynamic_cast<orvakfile::Unmarshaler&>(*m).UnmarshalOrvakfile(d)) return Fail(err);
  return m;
}

TEST(HandshakeMatcherFormsTest, LinesBecomeTheJSONForm) {
  struct Case {
    std::string text, want;  // JSON, or a piece of the error
  };
  const Case cases[] = {
      {"sni a.test *.b.test\nsni c.test", R"(["a.test","*.b.test","c.test"])"},
      {"sni", "wrong argument count"},
      {"sni a {\n b\n}", "malformed TLS handshake matcher 'sni': blocks are not supported"},
      {"remote_ip 10.0.0.1 !192.168.1.0/24 !", R"({"ranges":["10.0.0.1","!"],"not_ranges":["192.168.1.0/24"]})"},
      {"remote_ip !private_ranges",
       R"({"not_ranges":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1"]})"},
      {"remote_ip 1.2.3.4 {\n x\n}", "malformed TLS handshake matcher 'remote_ip': blocks are not supported"},
      {"local_ip private_ranges !1.2.3.4",
       R"({"ranges":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","!1.2.3.4"]})"},
      {"local_ip", "wrong argument count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Parse(c.text);
    if (c.want.starts_with("[") || c.want.starts_with("{")) {
      ASSERT_TRUE(m) << m.error();
      auto json = dynamic_cast<ModuleJSON&>(**m).EncodeModuleJSON();
      ASSERT_TRUE(json);
      EXPECT_EQ(*json, c.want);
    } else {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(HandshakeMatcherFormsTest, WhatTheFormsWriteMatchesAsMeant) {
  // `!` alone is a range, and no address; a negation where there is none
  // is no address either.
  for (const std::string text : {"remote_ip !", "local_ip !1.2.3.4"}) {
    auto m = Parse(text);
    ASSERT_TRUE(m);
    Context ctx;
    Error err = dynamic_cast<Provisioner&>(**m).Provision(ctx);
    ASSERT_TRUE(err) << text;
    EXPECT_THAT(err.message(), HasSubstr("invalid IP address: '!"));
  }

  auto m = Parse("remote_ip !private_ranges");
  ASSERT_TRUE(m);
  Context ctx;
  ASSERT_FALSE(dynamic_cast<Provisioner&>(**m).Provision(ctx));
  const auto& matcher = dynamic_cast<const ConnectionMatcher&>(**m);
  for (auto [addr, want] : {std::pair{"8.8.8.8:443", true}, {"[2001:db8::1]:443", true}, {"10.1.2.3:443", false},
                            {"[::1]:443", false}, {"127.9.9.9:443", false}}) {
    EXPECT_EQ(matcher.Match({}, {.LocalAddr = "", .RemoteAddr = addr}), want) << addr;
  }
}

}  // namespace
}  // namespace orvak::modules::orvaktls
