#include <gtest/gtest.h>

#include "modules/orvakhttp/app.h"
#include "modules/orvaktls/connpolicy.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/json/fields.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

namespace orvaktls = ::orvak::modules::orvaktls;

TEST(Servers, Specificity) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0},
      {"example.com", 11},
      {"*.example.com", 12},
      {"{host}.com", 4},
      {"{a*}b", 0},  // a star in a placeholder counts twice
      {"a{b", 3},
      {"{x}{y}z", 1},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(specificity(in), want) << in;
}

TEST(Servers, ListenersUseAnyPortOtherThan) {
  struct Case {
    std::vector<std::string> listen;
    std::string port;
    bool want;
  };
  const std::vector<Case> cases = {
      {{":80"}, "80", false},
      {{":80", ":443"}, "80", true},
      {{"127.0.0.1:8000-8010"}, "8005", false},
      {{"127.0.0.1:8000-8010"}, "8011", true},
      {{"unix//run/x.sock"}, "80", true},
      {{":abc"}, "80", false},
      {{":8080"}, "http", false},
      {{}, "80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(listenersUseAnyPortOtherThan(c.listen, c.port), c.want) << c.port;
}

TEST(Servers, ConsolidateConnPolicies) {
  struct Case {
    std::string name;
    std::string in;    // JSON list of policies
    std::string want;  // JSON of the result, or the error
  };
  const std::vector<Case> cases = {
      {"one policy is left alone", R"([{"match":{"sni":["a"]},"alpn":["h2"]}])",
       R"([{"match":{"sni":["a"]},"alpn":["h2"]}])"},
      {"neighbours differing only in names are joined",
       R"([{"match":{"sni":["example.com"]}},{"match":{"sni":["localhost"]}}])",
       R"([{"match":{"sni":["example.com","localhost"]}}])"},
      {"a catch-all between them moves to the end",
       R"([{"match":{"sni":["example.com"]}},{"protocol_min":"tls1.3"},{"match":{"sni":["localhost"]}}])",
       R"([{"match":{"sni":["example.com","localhost"]}},{"protocol_min":"tls1.3"}])"},
      {"same criteria merge their settings",
       R"([{"match":{"sni":["a"]},"protocol_min":"tls1.2"},{"match":{"sni":["a"]},"alpn":["h2"]}])",
       R"([{"match":{"sni":["a"]},"alpn":["h2"],"protocol_min":"tls1.2"}])"},
      {"client authentication is taken over",
       R"([{"match":{"sni":["a"]}},{"match":{"sni":["a"]},"client_authentication":{"mode":"require"}}])",
       R"([{"match":{"sni":["a"]},"client_authentication":{"mode":"require"}}])"},
      {"identical catch-alls become one", R"([{"default_sni":"x"},{"default_sni":"x"}])", R"([{"default_sni":"x"}])"},
      {"any_tag lists merge without repeats",
       R"([{"certificate_selection":{"any_tag":["a","b"]}},{"certificate_selection":{"any_tag":["b","c"]}}])",
       R"([{"certificate_selection":{"any_tag":["a","b","c"]}}])"},
      {"different criteria stay apart",
       R"([{"match":{"sni":["a"]},"protocol_min":"tls1.2"},{"match":{"sni":["b"]},"protocol_min":"tls1.3"}])",
       R"([{"match":{"sni":["a"]},"protocol_min":"tls1.2"},{"match":{"sni":["b"]},"protocol_min":"tls1.3"}])"},
      {"an empty matcher table is not the same as none",
       R"([{"match":{},"alpn":["h2"]},{"alpn":["http/1.1"]}])",
       R"([{"alpn":["h2"]},{"alpn":["http/1.1"]}])"},
      {"conflicting min protocol",
       R"([{"match":{"sni":["a"]},"protocol_min":"tls1.2"},{"match":{"sni":["a"]},"protocol_min":"tls1.3"}])",
       "two policies with same match criteria have conflicting min protocol: tls1.2 vs. tls1.3"},
      {"conflicting ALPN", R"([{"alpn":["h2"]},{"alpn":["http/1.1","h2"]}])",
       "two policies with same match criteria have conflicting ALPN: [h2] vs. [http/1.1 h2]"},
      {"conflicting client auth",
       R"([{"client_authentication":{"mode":"require"}},{"client_authentication":{"mode":"request"}}])",
       "two policies with same match criteria have conflicting client auth configuration: {ca: trusted_ca_certs:[] "
       "trusted_ca_certs_pem_files:[] trusted_leaf_certs:[] verifiers:[] mode:require} vs. {ca: trusted_ca_certs:[] "
       "trusted_ca_certs_pem_files:[] trusted_leaf_certs:[] verifiers:[] mode:request}"},
      {"conflicting cert selection",
       R"([{"certificate_selection":{"all_tags":["a"]}},{"certificate_selection":{"all_tags":["b"]}}])",
       "two policies with same match criteria have conflicting cert selections: {serial_number:[] "
       "subject_organization:[] public_key_algorithm:0 any_tag:[] all_tags:[a]} vs. {serial_number:[] "
       "subject_organization:[] public_key_algorithm:0 any_tag:[] all_tags:[b]}"},
  };
  for (const Case& c : cases) {
    std::vector<orvaktls::ConnectionPolicy> decoded;
    ASSERT_FALSE(json::Unmarshal(c.in, decoded)) << c.name;
    ConnPolicies in;
    for (auto& p : decoded) in.push_back(std::make_shared<orvaktls::ConnectionPolicy>(std::move(p)));
    Result<ConnPolicies> got = consolidateConnPolicies(in);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    Result<std::string> enc = json::Marshal(*got);
    ASSERT_TRUE(enc) << c.name;
    EXPECT_EQ(*enc, c.want) << c.name;
  }
}

TEST(Servers, ConnectionPolicySettings) {
  struct Case {
    std::string policy;
    bool empty;
  };
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"match":{"sni":["a"]},"drop":true,"handshake_context":{"module":"x"}})", true},
      {R"({"alpn":[]})", false},  // present, though empty
      {R"({"fallback_sni":"a"})", false},
      {R"({"certificate_selection":{}})", false},
  };
  for (const Case& c : cases) {
    orvaktls::ConnectionPolicy p;
    ASSERT_FALSE(json::Unmarshal(c.policy, p)) << c.policy;
    EXPECT_EQ(p.SettingsEmpty(), c.empty) << c.policy;
  }

  orvaktls::ConnectionPolicy a;
  orvaktls::ConnectionPolicy b;
  ASSERT_FALSE(json::Unmarshal(R"({"match":{"sni":["a"]},"curves":["x25519"]})", a));
  ASSERT_FALSE(json::Unmarshal(R"({"curves":["x25519"]})", b));
  EXPECT_TRUE(a.SettingsEqual(b));
  b.curves.emplace();
  EXPECT_FALSE(a.SettingsEqual(b));
}

TEST(Servers, CertSelectionJSON) {
  struct Case {
    std::string in;
    std::string want;  // re-encoded, or the error
  };
  const std::vector<Case> cases = {
      {R"({"serial_number":["+007","-0",null],"public_key_algorithm":"ECDSA"})",
       R"({"serial_number":["7","0","0"],"public_key_algorithm":"ecdsa"})"},
      {R"({"serial_number":["12a"]})", R"(not a valid big integer: "12a")"},
      {R"({"public_key_algorithm":"ed25519"})",
       "unrecognized public key algorithm: ed25519 (expected one of map[dsa:DSA ecdsa:ECDSA rsa:RSA])"},
  };
  // Quotes around the name, however many, are not part of it.
  orvaktls::PublicKeyAlgorithm alg;
  EXPECT_FALSE(alg.UnmarshalJSON(R"(""rsa"")"));
  EXPECT_EQ(alg.value, 1);

  for (const Case& c : cases) {
    orvaktls::CustomCertSelectionPolicy p;
    if (Error err = json::Unmarshal(c.in, p)) {
      EXPECT_NE(err.message().find(c.want), std::string::npos) << c.in << ": " << err;
      continue;
    }
    Result<std::string> enc = json::Marshal(p);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, c.want) << c.in;
  }
}

struct siteSpec {
  std::vector<std::string> keys;
  std::string policy;  // JSON of the block's tls policy; empty for none
  bool forceAutomate = false;
};

// Runs the pairing and the server building over blocks whose piles hold
// what a tls directive would leave there; the policies of srv0 as JSON, or
// the error.
std::string serverPolicies(const std::vector<siteSpec>& sites, Options options) {
  std::vector<std::shared_ptr<serverBlock>> blocks;
  int line = 1;
  for (const siteSpec& site : sites) {
    auto sb = std::make_shared<serverBlock>();
    for (const std::string& k : site.keys) {
      sb->block.Keys.push_back(Token{.File = "Orvakfile", .Line = line, .Text = k});
    }
    line += 5;
    if (!site.policy.empty()) {
      auto cp = std::make_shared<orvaktls::ConnectionPolicy>();
      if (Error err = json::Unmarshal(site.policy, *cp)) return "bad policy: " + err.message();
      sb->pile[std::string(kClassTLSConnPolicy)].push_back(
          ConfigValue{.Class = std::string(kClassTLSConnPolicy), .Value = cp});
    }
    if (site.forceAutomate) {
      sb->pile[std::string(kClassTLSForceAutomate)].push_back(
          ConfigValue{.Class = std::string(kClassTLSForceAutomate), .Value = true});
    }
    blocks.push_back(std::move(sb));
  }
  Result<AddrProtocolBlocks> table = mapAddressToProtocolToServerBlocks(blocks, options);
  if (!table) return table.error().message();
  std::vector<sbAddrAssociation> pairings = consolidateAddrMappings(*table);
  std::vector<Warning> warnings;
  auto servers = serversFromPairings(pairings, options, &warnings, counter{});
  if (!servers) return servers.error().message();
  return (*servers)["srv0"]->tls_connection_policies.bytes;
}

TEST(Servers, ConnectionPoliciesOfServers) {
  struct Case {
    std::string name;
    std::vector<siteSpec> sites;
    Options options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a policy without settings or hosts leaves only the catch-all", {{{":8443"}, "{}"}}, {}, "[{}]"},
      {"no tls directive, no policy: automatic HTTPS adds one", {{{"example.com"}}}, {}, ""},
      {"default SNI on one of the hosts",
       {{{"b.example", "a.example"}, "{}"}},
       {{"default_sni", std::string("b.example")}},
       R"([{"match":{"sni":["","a.example","b.example"]},"default_sni":"b.example"},{"default_sni":"b.example"}])"},
      {"fallback SNI on one of the hosts",
       {{{"a.example"}, R"({"alpn":["h2"]})"}},
       {{"fallback_sni", std::string("a.example")}},
       R"([{"match":{"sni":["","a.example"]},"alpn":["h2"],"fallback_sni":"a.example"},{"fallback_sni":"a.example"}])"},
      {"forced names keep a policy without settings",
       {{{"a.example"}, "{}", true}},
       {},
       R"([{"match":{"sni":["a.example"]}},{}])"},
      {"sites with the same settings share one policy",
       {{{"a.example"}, R"({"protocol_min":"tls1.3"})"}, {{"b.example"}, R"({"protocol_min":"tls1.3"})"}},
       {},
       R"([{"match":{"sni":["a.example","b.example"]},"protocol_min":"tls1.3"},{}])"},
      {"a catch-all site's policy is the catch-all",
       {{{":8443"}, R"({"protocol_min":"tls1.3"})"}},
       {},
       R"([{"protocol_min":"tls1.3"}])"},
      {"policies on the HTTP port", {{{":80"}, R"({"protocol_min":"tls1.3"})"}}, {},
       "server listening on [:80] is HTTP, but attempts to configure TLS connection policies"},
      {"conflicting settings under the same names",
       {{{"a.example:8443"}, R"({"protocol_min":"tls1.2"})"}, {{"a.example:8443/x"}, R"({"protocol_min":"tls1.3"})"}},
       {},
       // The block with the longer path comes first.
       "consolidating TLS connection policies for server 0: two policies with same match criteria have conflicting "
       "min protocol: tls1.3 vs. tls1.2"},
      {"a port other than HTTPS needs the catch-all", {{{"a.example:8443"}}}, {{"default_sni", std::string("x")}},
       R"([{"default_sni":"x"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverPolicies(c.sites, c.options), c.want) << c.name;
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
