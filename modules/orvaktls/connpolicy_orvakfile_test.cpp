#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/modules.h"
#include "modules/filestorage/filestorage.h"
#include "modules/orvaktls/connpolicy.h"
#include "modules/orvaktls/tls.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvaktls {
namespace {

namespace orvakfile = orvakconfig::orvakfile;
using ::testing::HasSubstr;

// Parses its lines but matches no handshake: not a connection matcher.
class NotAMatcher final : public Module, public orvakfile::Unmarshaler {
 public:
  ModuleInfo OrvakModule() const override {
    return {"tls.handshake_match.not_a_matcher", [] { return std::make_unique<NotAMatcher>(); }};
  }
  Error UnmarshalOrvakfile(orvakfile::Dispenser& d) override {
    while (d.Next()) {
    }
    return {};
  }
};

struct ConnPolicyFormTest : ::testing::Test {
  static void SetUpTestSuite() {
    filestorage::Register();
    Register();
    RegisterModule<NotAMatcher>();
  }

  // The policy read from `text`, as JSON, or the error.
  static Result<std::string> Parse(const std::string& text) {
    auto tokens = orvakfile::Tokenize(text, "Orvakfile");
    if (!tokens) return Fail(tokens.error());
    orvakfile::Dispenser d(std::move(*tokens));
    ConnectionPolicy p;
    if (Error err = p.UnmarshalOrvakfile(d)) return Fail(err);
    return json::Marshal(p);
  }
};

TEST_F(ConnPolicyFormTest, OptionsBecomeTheJSONForm) {
  struct Case {
    std::string text, want;  // the JSON, or a piece of the error
  };
  const Case cases[] = {
      {"policy {\n}", "{}"},
      {"policy {\n protocols tls1.2\n}", R"({"protocol_min":"tls1.2"})"},
      {"policy {\n protocols tls1.2 tls1.3\n}", R"({"protocol_min":"tls1.2","protocol_max":"tls1.3"})"},
      {"policy {\n ciphers A B\n ciphers C\n curves x25519\n alpn h2 http/1.1\n}",
       R"({"cipher_suites":["A","B","C"],"curves":["x25519"],"alpn":["h2","http/1.1"]})"},
      {"policy {\n default_sni a.test\n fallback_sni b.test\n insecure_secrets_log /tmp/k\n drop\n}",
       R"({"drop":true,"default_sni":"a.test","fallback_sni":"b.test","insecure_secrets_log":"/tmp/k"})"},
      // Lines naming one matcher reach its parser together, in order.
      {"policy {\n match {\n  sni a.test\n  remote_ip 10.0.0.0/8\n  sni b.test\n }\n}",
       R"({"match":{"remote_ip":{"ranges":["10.0.0.0/8"]},"sni":["a.test","b.test"]}})"},
      // One matcher on the option's line; the next option is not a matcher.
      {"policy {\n match sni a.test\n drop\n}", R"({"match":{"sni":["a.test"]},"drop":true})"},
      {"policy {\n cert_selection {\n  serial_number 1 2\n  serial_number 3\n  public_key_algorithm ECDSA\n"
       "  any_tag t1\n  all_tags t2 t3\n  subject_organization Org\n }\n}",
       R"({"certificate_selection":{"serial_number":["1","2","3"],"subject_organization":["Org"],)"
       R"("public_key_algorithm":"ecdsa","any_tag":["t1"],"all_tags":["t2","t3"]}})"},
      {"policy {\n client_auth {\n  mode request\n }\n}", R"({"client_authentication":{"mode":"request"}})"},

      {"policy now {\n}", "wrong argument count or unexpected line ending after 'now'"},
      {"policy {\n protocols\n}", "wrong argument count"},
      {"policy {\n protocols tls1.1 tls1.2 tls1.3\n}", "wrong argument count"},
      {"policy {\n ciphers\n}", "wrong argument count"},
      {"policy {\n default_sni a b\n}", "wrong argument count"},
      {"policy {\n drop now\n}", "wrong argument count"},
      {"policy {\n bogus 1\n}", "wrong argument count or unexpected line ending after 'bogus', at Orvakfile:2"},
      {"policy {\n drop\n drop\n}", "duplicate policy option 'drop'"},
      // The duplicate is found before the arguments are looked at.
      {"policy {\n protocols tls1.2\n protocols\n}", "duplicate policy option 'protocols'"},
      {"policy {\n match sni a\n match sni b\n}", "duplicate policy option 'match'"},
      {"policy {\n client_auth {\n }\n client_auth {\n }\n}", "duplicate policy option 'client_auth'"},
      {"policy {\n alpn h2 {\n  x\n }\n}", "malformed policy option 'alpn': blocks are not supported"},
      {"policy {\n drop {\n  x\n }\n}", "malformed policy option 'drop': blocks are not supported"},
      {"policy {\n match {\n  nosuch a\n }\n}", "getting module named 'tls.handshake_match.nosuch'"},
      {"policy {\n match not_a_matcher x\n}", "matcher module 'not_a_matcher' is not a connection matcher"},
      {"policy {\n match sni\n}", "wrong argument count"},
      // The nested parsers' errors come back as they are.
      {"policy {\n client_auth {\n  mode\n }\n}", "wrong argument count"},
      {"policy {\n cert_selection {\n  serial_number 1 x2\n }\n}",
       "parsing cert_selection option 'serial_number': invalid big integer value: x2"},
      {"policy {\n cert_selection {\n  public_key_algorithm rsa\n  public_key_algorithm dsa\n }\n}",
       "duplicate cert_selection option 'public_key_algorithm'"},
      {"policy {\n cert_selection {\n  public_key_algorithm ed25519\n }\n}",
       "parsing cert_selection option 'public_key_algorithm': unrecognized public key algorithm: ed25519"},
      {"policy {\n cert_selection {\n  any_tag\n }\n}", "wrong argument count"},
      {"policy {\n cert_selection {\n  unknown a\n }\n}", "wrong argument count"},
      {"policy {\n cert_selection now {\n }\n}", "wrong argument count"},
      {"policy {\n cert_selection {\n  any_tag a {\n   b\n  }\n }\n}",
       "malformed cert_selection option 'any_tag': blocks are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = Parse(c.text);
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    }
  }
}

TEST_F(ConnPolicyFormTest, TheMatchBlockReadsBackIntoMatchers) {
  // What the form writes decodes as the policy's JSON form would.
  Result<std::string> got = Parse("tls {\n match {\n  sni a.test\n  sni b.test\n  local_ip 127.0.0.1\n }\n}");
  ASSERT_TRUE(got) << got.error();
  ConnectionPolicy back;
  ASSERT_FALSE(json::Unmarshal(*got, back));
  ASSERT_TRUE(back.match.has_value());
  ASSERT_EQ(back.match->size(), 2u);
  EXPECT_EQ(back.match->at("sni").bytes, R"(["a.test","b.test"])");
}

}  // namespace
}  // namespace orvak::modules::orvaktls
