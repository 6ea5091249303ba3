#include "modules/orvaktls/alvoraissuer.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "modules/orvaktls/tls.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "tests/dnsprovider/rfc2136.h"
#include "tolvane/alvoraissuer.h"
#include "tolvane/dns01.h"
#include "tolvane/resource.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<AlvoraIssuer> decoded(const std::string& text) {
  auto mod = std::make_shared<AlvoraIssuer>();
  EXPECT_FALSE(json::Unmarshal(text, *mod)) << text;
  return mod;
}

TEST(AlvoraIssuerModule, ProvisionBuildsTheCertificateManagersIssuer) {
  tests::dnsprovider::Register();
  ::unsetenv("ORVAK_ALVORA_TEST_UNSET");
  ::setenv("ORVAK_ALVORA_TEST_KEY", "from-env", 1);

  auto plain = decoded(R"({"api_key":"{env.ORVAK_ALVORA_TEST_KEY}","validity_days":90,"listen_host":"127.0.0.1",
                           "alternate_http_port":8081})");
  Context ctx;
  ASSERT_FALSE(plain->Provision(ctx));
  const auto& iss = plain->issuer();
  ASSERT_TRUE(iss);
  EXPECT_EQ(iss->APIKey, "from-env");
  EXPECT_EQ(iss->ValidityDays, 90);
  EXPECT_EQ(iss->ListenHost, "127.0.0.1");
  EXPECT_EQ(iss->AltHTTPPort, 8081);
  EXPECT_EQ(iss->CNAMEValidation, nullptr);
  EXPECT_EQ(iss->PollInterval, std::chrono::nanoseconds(0));
  EXPECT_EQ(iss->BaseURL, GetAlvoraEndpoints().api);
  EXPECT_EQ(iss->Storage, ctx.Storage());

  // An unset variable leaves an empty key, without error.
  auto unset = decoded(R"({"api_key":"{env.ORVAK_ALVORA_TEST_UNSET}"})");
  ASSERT_FALSE(unset->Provision(ctx));
  EXPECT_EQ(unset->issuer()->APIKey, "");

  // Without a provider the file is the validation, whatever else is set.
  auto noProvider = decoded(R"({"api_key":"k","cname_validation":{"ttl":"90s"}})");
  ASSERT_FALSE(noProvider->Provision(ctx));
  EXPECT_EQ(noProvider->issuer()->CNAMEValidation, nullptr);

  auto cname = decoded(R"({"api_key":"k","cname_validation":{"provider":{"name":"rfc2136","server":"127.0.0.1:1"},
      "ttl":"90s","propagation_delay":"2s","propagation_timeout":-1,"resolvers":["127.0.0.1:5353"],
      "override_domain":"acme.example.test"}})");
  ASSERT_FALSE(cname->Provision(ctx));
  const auto& m = cname->issuer()->CNAMEValidation;
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->DNSProvider);
  EXPECT_EQ(m->TTL, std::chrono::seconds(90));
  EXPECT_EQ(m->PropagationDelay, std::chrono::seconds(2));
  EXPECT_EQ(m->PropagationTimeout, std::chrono::nanoseconds(-1));
  EXPECT_EQ(m->Resolvers, std::vector<std::string>{"127.0.0.1:5353"});
  EXPECT_EQ(m->OverrideDomain, "acme.example.test");

  auto missing = decoded(R"({"api_key":"k","cname_validation":{"provider":{"name":"no_such_provider"}}})");
  Error err = missing->Provision(ctx);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("loading DNS provider module: "));
  ::unsetenv("ORVAK_ALVORA_TEST_KEY");
}

TEST(AlvoraIssuerModule, KeyAndForwarding) {
  auto a = decoded(R"({"api_key":"one"})");
  auto b = decoded(R"({"api_key":"two"})");
  // One storage folder for every account's certificates.
  EXPECT_EQ(a->IssuerKey(), "alvora");
  EXPECT_EQ(b->IssuerKey(), "alvora");
  auto info = a->OrvakModule();
  EXPECT_EQ(info.ID.str(), "tls.issuance.alvora");

  tolvane::CertificateResource res;
  res.IssuerData = R"({"id":"c1"})";
  EXPECT_EQ(a->Revoke(tolvane::BackgroundContext(), res, 0).message(), "Alvora issuer is not provisioned");
  Context ctx;
  ASSERT_FALSE(a->Provision(ctx));
  // Refused by the certificate manager's issuer before any call to the CA.
  EXPECT_EQ(a->Revoke(tolvane::BackgroundContext(), res, 2).message(), "unsupported reason: 2");
  EXPECT_NE(dynamic_cast<tolvane::Issuer*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<tolvane::Revoker*>(a.get()), nullptr);
}

Result<std::string> parseAlvora(const std::string& text) {
  auto lexed = orvakconfig::orvakfile::Tokenize(text, "Testfile");
  if (!lexed) return Fail(lexed.error());
  orvakconfig::orvakfile::Dispenser d(std::move(*lexed));
  AlvoraIssuer iss;
  if (Error err = iss.UnmarshalOrvakfile(d)) return Fail(err);
  return json::Marshal(iss);
}

TEST(AlvoraIssuerOrvakfile, Forms) {
  struct Case {
    const char* text;
    const char* want;   // the JSON, when it parses
    const char* error;  // else the start of the error
  };
  const Case cases[] = {
      {"alvora KEY", R"({"api_key":"KEY"})", nullptr},
      {"alvora {env.ALVORA_KEY} {\n validity_days 90\n alt_http_port 8080\n}",
       R"({"api_key":"{env.ALVORA_KEY}","validity_days":90,"alternate_http_port":8080})", nullptr},
      {"alvora KEY {\n dns_ttl 30s\n propagation_delay 5s\n propagation_timeout -1\n resolvers 1.1.1.1 8.8.8.8\n}",
       R"({"api_key":"KEY","cname_validation":{"ttl":30000000000,"propagation_delay":5000000000,)"
       R"("propagation_timeout":-1,"resolvers":["1.1.1.1","8.8.8.8"]}})",
       nullptr},
      {"alvora KEY {\n propagation_timeout 2m\n}",
       R"({"api_key":"KEY","cname_validation":{"propagation_timeout":120000000000}})", nullptr},
      {"alvora", nullptr, "wrong argument count or unexpected line ending after 'alvora'"},
      {"alvora K1 K2", nullptr, "wrong argument count or unexpected line ending after 'K2'"},
      {"alvora KEY {\n validity_days 90\n validity_days 30\n}", nullptr, "validity days is already specified: 90"},
      {"alvora KEY {\n validity_days ninety\n}", nullptr, "invalid number of days ninety: parsing \"ninety\": invalid syntax"},
      {"alvora KEY {\n validity_days\n}", nullptr, "wrong argument count"},
      {"alvora KEY {\n dns\n}", nullptr, "wrong argument count"},
      {"alvora KEY {\n dns no_such_provider\n}", nullptr, ""},
      {"alvora KEY {\n dns_ttl soon\n}", nullptr, "invalid dns_ttl duration soon: "},
      {"alvora KEY {\n propagation_delay x\n}", nullptr, "invalid propagation_delay duration x: "},
      {"alvora KEY {\n propagation_timeout x\n}", nullptr, "invalid propagation_timeout duration x: "},
      {"alvora KEY {\n resolvers\n}", nullptr, "wrong argument count"},
      {"alvora KEY {\n alt_http_port eighty\n}", nullptr, "invalid port eighty: "},
      {"alvora KEY {\n listen_host 127.0.0.1\n}", nullptr, "unrecognized alvora issuer property: listen_host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseAlvora(c.text);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace orvak::modules::orvaktls
