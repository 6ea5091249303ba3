// The tls directive, the TLS and PKI global options and the tls app's
// checks: what each refuses, and with which message. The JSON they give is
// in the golden files of testdata/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "core/orvak.h"
#include "modules/orvaktls/automation.h"
#include "modules/standard/standard.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/test_modules_test_util.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

using ::testing::HasSubstr;

struct ErrorCase {
  std::string input;
  std::string error;  // a part of the adaptation's error
};

std::string AdaptError(const std::string& input) {
  modules::standard::Register();
  testmodules::Register();
  AdapterOptions options{{"filename", std::string("Orvakfile")}};
  AdaptResult r = GetAdapter("orvakfile")->Adapt(input, &options);
  return r.err ? r.err.message() : "";
}

std::string Site(const std::string& tls) { return "example.com {\n" + tls + "\n}\n"; }

void CheckErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    EXPECT_THAT(AdaptError(c.input), HasSubstr(c.error)) << c.input;
  }
}

TEST(TLSDirective, RefusedForms) {
  const std::string argErr = "wrong argument count";
  CheckErrors({
      {Site("tls example.com"),
       "single argument must either be 'internal', 'force_automate', or an email address, at Orvakfile:2"},
      {Site("tls a.pem a.key extra"), argErr},
      {Site("tls"), argErr},
      {Site("tls {\n}"), argErr},
      {Site("tls {\n protocols\n}"), "protocols requires one or two arguments"},
      {Site("tls {\n protocols tls1.2 tls1.1\n}"), "wrong protocol name or protocol not supported: 'tls1.1'"},
      {Site("tls {\n ciphers TLS_RSA_WITH_RC4_128_SHA\n}"),
       "wrong cipher suite name or cipher suite not supported: 'TLS_RSA_WITH_RC4_128_SHA'"},
      {Site("tls {\n curves x25519 x448\n}"), "Wrong curve name or curve not supported: 'x448'"},
      {Site("tls {\n alpn\n}"), argErr},
      {Site("tls {\n ca\n}"), argErr},
      {Site("tls {\n ca https://a https://b\n}"), argErr},
      {Site("tls {\n eab only-key-id\n}"), argErr},
      {Site("tls {\n key_type\n}"), argErr},
      {Site("tls {\n on_demand now\n}"), argErr},
      {Site("tls {\n reuse_private_keys yes\n}"), argErr},
      {Site("tls {\n issuer\n}"), argErr},
      {Site("tls {\n issuer inert\n}"), "module tls.issuance.inert ("},
      {Site("tls {\n issuer inert\n}"), ") is not a tolvane.Issuer"},
      {Site("tls {\n issuer nosuch\n}"), "tls.issuance.nosuch"},
      {Site("tls {\n get_certificate inert\n}"), "tls.get_certificate.inert"},
      {Site("tls {\n dns nosuch\n}"), "dns.providers.nosuch"},
      {Site("tls {\n dns_ttl soon\n}"), "invalid dns_ttl duration soon: "},
      {Site("tls {\n propagation_delay soon\n}"), "invalid propagation_delay duration soon: "},
      {Site("tls {\n propagation_timeout -2\n}"), "invalid propagation_timeout duration -2: "},
      {Site("tls {\n resolvers\n}"), argErr},
      {Site("tls {\n renewal_window_ratio half\n}"), "parsing renewal_window_ratio: parsing \"half\": invalid syntax"},
      {Site("tls {\n renewal_window_ratio 1\n}"), "renewal_window_ratio must be between 0 and 1 (exclusive)"},
      {Site("tls {\n renewal_window_ratio 0\n}"), "renewal_window_ratio must be between 0 and 1 (exclusive)"},
      {Site("tls {\n bogus\n}"), "unknown subdirective: bogus"},
      // The file takes one argument; the next word is read as a subdirective.
      {Site("tls {\n insecure_secrets_log /tmp/keys.log extra\n}"), "unknown subdirective: extra"},
      {Site("tls internal {\n issuer acme\n}"),
       "cannot mix issuer subdirective (explicit issuers) with other issuer-specific subdirectives (implicit "
       "issuers)"},
      {Site("tls {\n ca https://acme.example/dir\n issuer internal\n}"), "cannot mix issuer subdirective"},
      {Site("tls internal {\n ca https://acme.example/dir\n}"),
       "cannot create both ACME and internal certificate issuers"},
  });
}

TEST(TLSDirective, AcceptedForms) {
  for (const std::string& ok : {Site("tls {\n curves\n ciphers\n}"), Site("tls internal {\n}"),
                                Site("tls force_automate"), Site("tls {\n dns mock\n}"),
                                Site("tls {\n propagation_timeout 2m\n dns mock\n}")}) {
    EXPECT_EQ(AdaptError(ok), "") << ok;
  }
}

TEST(TLSDirective, DNSOptionsNeedAProvider) {
  const std::string needs = " requires a DNS provider (set with the 'dns' subdirective or 'acme_dns' global option)";
  CheckErrors({
      {Site("tls {\n dns_ttl 1m\n}"), "setting DNS challenge options [dns_ttl]" + needs},
      {Site("tls {\n resolvers 1.1.1.1\n propagation_timeout -1\n resolvers 8.8.8.8\n}"),
       "setting DNS challenge options [resolvers, propagation_timeout, resolvers]" + needs},
      // A bare dns line needs the global provider.
      {Site("tls {\n dns\n}"), "wrong argument count"},
  });
  // A provider from the global options, or given in the block, will do.
  for (const std::string& ok : {"{\n dns mock\n}\n" + Site("tls {\n dns_ttl 1m\n}"),
                                "{\n acme_dns mock\n}\n" + Site("tls {\n dns_ttl 1m\n}"),
                                Site("tls {\n dns mock\n dns_ttl 1m\n}")}) {
    EXPECT_EQ(AdaptError(ok), "") << ok;
  }
}

TEST(TLSApp, Conflicts) {
  CheckErrors({
      // Both blocks are hostless, so both are the catch-all policy.
      {":443 {\n bind 127.0.0.1\n}\n:443 {\n bind ::1\n tls {\n issuer acme\n }\n}\n",
       "automation policy from site block is also default/catch-all policy because of key without hostname, and the "
       "two are in conflict: []tolvane.Issuer{} != []tolvane.Issuer{&"},
      {"a.example.com {\n tls {\n ca https://x.example/dir\n }\n}\n"
       "a.example.com:8443 {\n tls {\n ca https://y.example/dir\n }\n}\n",
       "hostname appears in more than one automation policy, making certificate management ambiguous: a.example.com"},
      {"{\n local_certs\n cert_issuer internal\n}\n" + Site("respond hi"),
       "global options are ambiguous: local_certs is confusing when combined with cert_issuer, because local_certs "
       "is also a specific kind of issuer"},
      {"{\n acme_dns\n}\n" + Site("respond hi"),
       "filling in global issuer defaults for AP 0, issuer 0: acme_dns specified without DNS provider config, but "
       "no provider specified with 'dns' global option"},
      {"{\n acme_dns\n cert_issuer acme\n}\n" + Site("respond hi"),
       "filling in global issuer defaults for issuer 0: acme_dns specified without DNS provider config"},
      {"a*b.example.com {\n respond hi\n}\n", "subject does not qualify for certificate: 'a*b.example.com'"},
  });
}

// A global `dns` provider and a bare `acme_dns`: the issuer's DNS challenge
// names no provider of its own and takes the tls app's.
TEST(TLSGlobalOptions, BareACMEDNSUsesTheGlobalProvider) {
  modules::standard::Register();
  testmodules::Register();
  char tmpl[] = "/tmp/orvakfile-acmedns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  const std::string input = "{\n storage file_system {\n  root " + dir +
                            "/storage\n }\n dns mock\n acme_dns\n acme_ca https://127.0.0.1:9/directory\n"
                            " admin off\n}\nexample.com {\n respond hi\n}\n";
  AdapterOptions options{{"filename", std::string("Orvakfile")}};
  AdaptResult r = GetAdapter("orvakfile")->Adapt(input, &options);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_THAT(r.json, HasSubstr(R"("dns":{"name":"mock"})"));
  EXPECT_THAT(r.json, HasSubstr(R"("challenges":{"dns":{}})"));
  auto cfg = std::make_shared<Config>();
  ASSERT_FALSE(StrictUnmarshalJSON(r.json, *cfg));
  Error err = Validate(cfg);
  EXPECT_FALSE(err) << err;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(TLSGlobalOptions, Refused) {
  const std::string argErr = "wrong argument count";
  auto opt = [](const std::string& o) { return "{\n" + o + "\n}\n" + Site("respond hi"); };
  CheckErrors({
      {opt("dns"), argErr},
      {opt("dns inert"), "is not a ranlow provider"},
      {opt("acme_dns inert"), "module dns.providers.inert ("},
      {opt("acme_eab key"), argErr},
      {opt("acme_eab {\n key_id k\n secret s\n}"), "unrecognized parameter 'secret'"},
      {opt("acme_eab {\n key_id\n}"), argErr},
      {opt("cert_issuer"), argErr},
      {opt("cert_issuer inert"), "is not a tolvane.Issuer"},
      {opt("on_demand_tls {\n}"), "expected at least one config parameter for on_demand_tls"},
      {opt("on_demand_tls now {\n ask http://a\n}"), argErr},
      {opt("on_demand_tls {\n ask\n}"), argErr},
      {opt("on_demand_tls {\n ask http://a\n permission mock\n}"),
       "on-demand TLS permission module (or 'ask') already specified"},
      {opt("on_demand_tls {\n ask http://a\n ask http://b\n}"), "already specified"},
      {opt("on_demand_tls {\n permission inert\n}"), "tls.permission.inert"},
      {opt("on_demand_tls {\n interval 1m\n}"),
       "the on_demand_tls 'interval' option is no longer supported, remove it from your config"},
      {opt("on_demand_tls {\n burst 5\n}"),
       "the on_demand_tls 'burst' option is no longer supported, remove it from your config"},
      {opt("on_demand_tls {\n rate 5\n}"), "unrecognized parameter 'rate'"},
      {opt("ocsp_stapling"), argErr},
      {opt("ocsp_stapling on"), "invalid argument 'on'"},
      {opt("ocsp_stapling off now"), argErr},
      {opt("preferred_chains"), "No options for preferred_chains received"},
      {opt("preferred_chains largest"), "Invalid argument 'largest'"},
      {opt("ech"), argErr},
      {opt("ech a.example {\n dns\n}"), argErr},
      {opt("ech a.example {\n publish mock\n}"), "ech: unrecognized subdirective 'publish'"},
  });
}

TEST(PKIOption, Refused) {
  auto pki = [](const std::string& body) { return "{\n pki {\n" + body + "\n }\n}\n" + Site("respond hi"); };
  CheckErrors({
      {pki("authority local"), "unrecognized pki option 'authority'"},
      {pki("ca a b"), "wrong argument count"},
      {pki("ca {\n name\n}"), "wrong argument count"},
      {pki("ca {\n common_name x\n}"), "unrecognized pki ca option 'common_name'"},
      {pki("ca {\n root {\n file x\n }\n}"), "unrecognized pki ca root option 'file'"},
      {pki("ca {\n intermediate {\n cert\n }\n}"), "wrong argument count"},
      {pki("ca {\n intermediate {\n chain x\n }\n}"), "unrecognized pki ca intermediate option 'chain'"},
      {pki("ca {\n renewal_window_ratio 0\n}"), "renewal_window_ratio must be a number in (0, 1], got 0"},
      {pki("ca {\n renewal_window_ratio 1.5\n}"), "renewal_window_ratio must be a number in (0, 1], got 1.5"},
      {pki("ca {\n renewal_window_ratio most\n}"), "renewal_window_ratio must be a number in (0, 1], got most"},
      {pki("ca {\n maintenance_interval often\n}"), "often"},
  });
}

TEST(AutomationPolicies, Consolidation) {
  struct Case {
    std::string in;
    std::string want;  // JSON of the result; "null" for none
  };
  const Case cases[] = {
      // Only settings-free public policies: the HTTP app needs none of them.
      {R"([{"subjects":["a.com"]},{"subjects":["b.com"]}])", "null"},
      // A settings-free policy for a VPN name goes, the other stays.
      {R"([{"subjects":["box.tail1.ts.net"]},{"subjects":["a.com"],"key_type":"p256"}])",
       R"([{"subjects":["a.com"],"key_type":"p256"}])"},
      {R"([{"subjects":["a.com"],"key_type":"p256"},{"subjects":["a.com"],"key_type":"p256"}])",
       R"([{"subjects":["a.com"],"key_type":"p256"}])"},
      // Same settings: the subjects join, without repeats.
      {R"([{"subjects":["a.com","b.com"],"key_type":"p256"},{"subjects":["c.com","a.com"],"key_type":"p256"}])",
       R"([{"subjects":["a.com","b.com","c.com"],"key_type":"p256"}])"},
      // More subjects first; a catch-all last, and it takes over the
      // policy it equals.
      {R"([{"key_type":"p256"},{"subjects":["a.com"],"key_type":"p384"},{"subjects":["b.com","c.com"],"key_type":"p256"}])",
       R"([{"subjects":["a.com"],"key_type":"p384"},{"key_type":"p256"}])"},
      // The wildcard policy would take a.example.com before the catch-all
      // could, so a.example.com keeps its own.
      {R"([{"subjects":["*.example.com"],"key_type":"p384"},{"key_type":"p256"},{"subjects":["a.example.com"],"key_type":"p256"}])",
       R"([{"subjects":["a.example.com"],"key_type":"p256"},{"subjects":["*.example.com"],"key_type":"p384"},{"key_type":"p256"}])"},
      // Policies that differ only in OCSP settings still join.
      {R"([{"subjects":["a.com"],"key_type":"p256"},{"subjects":["b.com"],"key_type":"p256","disable_ocsp_stapling":true}])",
       R"([{"subjects":["a.com","b.com"],"key_type":"p256"}])"},
  };
  for (const Case& c : cases) {
    AutomationPolicies in;
    ASSERT_FALSE(json::Unmarshal(c.in, in)) << c.in;
    AutomationPolicies out = consolidateAutomationPolicies(std::move(in));
    EXPECT_EQ(out.empty() ? "null" : *json::Marshal(out), c.want) << c.in;
  }
}

// The pki app from the `pki` option, `skip_install_trust` and the
// authorities that directives ask for (no directive in this package asks
// for one, so the piles are filled here).
TEST(PKIApp, OptionDirectivesAndTrust) {
  modules::standard::Register();
  struct Case {
    std::string name;
    std::string options;                         // global options block, or ""
    std::vector<std::vector<std::string>> asks;  // pki.ca IDs per block
    std::string want;                            // JSON, "" for no app
  };
  const Case cases[] = {
      {"nothing asked", "", {{}}, ""},
      {"the first block to name an ID gives it", "", {{"internal2"}, {"internal2", "local"}},
       R"({"certificate_authorities":{"internal2":{},"local":{}}})"},
      {"the option's definition wins", "pki {\n ca internal2 {\n name Mine\n }\n}", {{"internal2"}},
       R"({"certificate_authorities":{"internal2":{"name":"Mine"}}})"},
      {"a bare ca line is the local authority", "pki {\n ca\n}", {}, R"({"certificate_authorities":{"local":{}}})"},
      {"skip_install_trust reaches every authority",
       "skip_install_trust\npki {\n ca corp {\n root_cn Corp\n }\n}", {{"internal2"}},
       R"({"certificate_authorities":{"corp":{"root_common_name":"Corp","install_trust":false},)"
       R"("internal2":{"install_trust":false}}})"},
      {"skip_install_trust alone adds the local authority", "skip_install_trust", {},
       R"({"certificate_authorities":{"local":{"install_trust":false}}})"},
      {"but not with automatic HTTPS off", "skip_install_trust\nauto_https off", {}, ""},
  };
  for (const Case& c : cases) {
    Options options;
    Result<std::vector<Token>> tokens = orvakfile::Tokenize(c.options, "Orvakfile");
    if (c.options.empty()) tokens = std::vector<Token>{};
    ASSERT_TRUE(tokens) << c.name;
    orvakfile::Dispenser all(std::move(*tokens));
    while (all.Next()) {
      const std::string name = all.Val();
      Dispenser d = all.NewFromNextSegment();
      const UnmarshalGlobalFunc* f = LookupGlobalOption(name);
      ASSERT_TRUE(f) << name;
      Result<std::any> v = (*f)(d, {});
      ASSERT_TRUE(v) << c.name << ": " << v.error().message();
      options[name] = std::move(*v);
    }
    sbAddrAssociation pairing;
    for (const auto& ids : c.asks) {
      auto sb = std::make_shared<serverBlock>();
      for (const std::string& id : ids) {
        sb->pile[std::string(kClassPKICA)].push_back(ConfigValue{.Class = std::string(kClassPKICA), .Value = PKICAValue{.id = id, .ca = nullptr}});
      }
      pairing.serverBlocks.push_back(std::move(sb));
    }
    std::vector<sbAddrAssociation> pairings{pairing};
    Result<json::RawMessage> app = buildPKIApp(pairings, options, nullptr);
    ASSERT_TRUE(app) << c.name;
    EXPECT_EQ(app->bytes, c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
