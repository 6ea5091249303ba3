#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

TEST(SiteAddress, Parse) {
  struct Case {
    std::string in;
    Address want;
    std::string err;
  };
  const std::string longHost(4091, 'a');
  const std::vector<Case> cases = {
      {"example.com", {"example.com", "", "example.com", "", ""}, ""},
      {"example.com:8080/foo", {"example.com:8080/foo", "", "example.com", "8080", "/foo"}, ""},
      {"https://Example.com/a/b", {"https://Example.com/a/b", "https", "Example.com", "", "/a/b"}, ""},
      {"[::1]:443", {"[::1]:443", "", "::1", "443", ""}, ""},
      {"::1", {"::1", "", "::1", "", ""}, ""},
      {"[::1]", {"[::1]", "", "::1", "", ""}, ""},
      {":8080", {":8080", "", "", "8080", ""}, ""},
      {"  http://a.example  ", {"http://a.example", "http", "a.example", "", ""}, ""},
      {"{env.HOST}:80", {"{env.HOST}:80", "", "{env.HOST}", "80", ""}, ""},
      // Cut to 4096 bytes first: what follows the port is never read.
      {longHost + ":8080" + std::string(904, 'x'), {longHost + ":8080", "", longHost, "8080", ""}, ""},
      {"example.com:70000", {}, "port 70000 is out of range"},
      {"example.com:-1", {}, "port -1 is out of range"},
      {"example.com:abc", {}, "invalid port 'abc': parsing \"abc\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<Address> got = ParseAddress(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SiteAddress, String) {
  struct Case {
    Address in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "", "example.com", "443", ""}, "https://example.com"},
      {{"", "", "example.com", "80", ""}, "http://example.com"},
      {{"", "", "example.com", "8080", ""}, "http://example.com:8080"},
      {{"", "https", "example.com", "8443", ""}, "https://example.com:8443"},
      {{"", "https", "example.com", "443", "/x"}, "https://example.com/x"},
      {{"", "", "::1", "8080", ""}, "http://[::1]:8080"},
      {{"", "", "", "8080", ""}, "http://:8080"},
      {{"", "", "example.com", "", ""}, "http://example.com"},
      // Other schemes never show their port.
      {{"", "ftp", "example.com", "21", ""}, "ftp://example.com"},
      {{"", "https", "", "", "/foo"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.String(), c.want) << c.want;
}

TEST(SiteAddress, Normalize) {
  struct Case {
    Address in;
    Address want;
  };
  const std::vector<Case> cases = {
      {{"X", "HTTPS", " Example.COM ", "8080", "/Foo"}, {"X", "https", "example.com", "8080", "/Foo"}},
      {{"", "", "2001:DB8:0:0::1", "", ""}, {"", "", "2001:db8::1", "", ""}},
      {{"", "", "2001:db8:0:1:0:0:0:1", "", ""}, {"", "", "2001:db8:0:1::1", "", ""}},
      // A single zero group is not compressed.
      {{"", "", "2001:db8:0:1:1:1:1:1", "", ""}, {"", "", "2001:db8:0:1:1:1:1:1", "", ""}},
      {{"", "", "FE80::1%Eth0", "", ""}, {"", "", "fe80::1%eth0", "", ""}},
      {{"", "", "::ffff:1.2.3.4", "", ""}, {"", "", "::ffff:1.2.3.4", "", ""}},
      {{"", "", "{Env.HOST}.Example", "", ""}, {"", "", "{Env.HOST}.example", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.Normalize(), c.want) << c.in.Host;
}

TEST(SiteAddress, LowerExceptPlaceholders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{Env.HOST}.Example", "{Env.HOST}.example"},
      {"A{B}C{D", "a{B}c{D"},
      {"\\{ABC}", "\\{abc}"},
      {"\\\\{ABC}", "\\\\{ABC}"},
      {"ÉCOLE.Example", "école.example"},
      {"A\xff" "B", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerExceptPlaceholders(in), want) << in;
}

ConfigValue bindValue(std::vector<std::string> addresses, std::vector<std::string> protocols = {}) {
  return ConfigValue{.Class = std::string(kClassBind),
                     .Value = addressesWithProtocols{std::move(addresses), std::move(protocols)}};
}

std::string listenersText(const ListenerProtocols& l) {
  std::vector<std::string> parts;
  for (const auto& [addr, protos] : l) parts.push_back(fmt::format("{}={}", addr, fmt::join(protos, ",")));
  return fmt::format("{}", fmt::join(parts, " "));
}

TEST(SiteAddress, ListenersForKey) {
  struct Case {
    std::string key;
    std::vector<ConfigValue> binds;
    Options options;
    std::string want;  // or the error
  };
  const std::vector<Case> cases = {
      {"example.com", {}, {}, ":443="},
      {"http://example.com", {}, {}, ":80="},
      {"http://example.com", {}, {{"http_port", 8080}}, ":8080="},
      {"example.com:8443", {bindValue({"127.0.0.1:9000"})}, {}, "127.0.0.1:8443="},
      {"example.com", {bindValue({"tcp4/127.0.0.1", "::1"})}, {}, "[::1]:443= tcp4/127.0.0.1:443="},
      {"example.com", {bindValue({"127.0.0.1"}, {"h1"}), bindValue({"127.0.0.1"}, {"h2"})}, {}, "127.0.0.1:443=h1,h2"},
      {"example.com", {}, {{"default_bind", std::vector<ConfigValue>{bindValue({"10.0.0.1"})}}}, "10.0.0.1:443="},
      // The block's own bind wins over the default.
      {"example.com",
       {bindValue({"10.0.0.2"})},
       {{"default_bind", std::vector<ConfigValue>{bindValue({"10.0.0.1"})}}},
       "10.0.0.2:443="},
      {"wss://example.com", {}, {}, "the scheme wss:// is only supported in browsers; use https:// instead"},
      {"ws://example.com", {}, {}, "the scheme ws:// is only supported in browsers; use http:// instead"},
      {"ftp://example.com", {}, {}, "unsupported URL scheme ftp://"},
      {"http://example.com:443", {}, {}, "[http://example.com:443] scheme and port violate convention"},
      {"https://example.com:8080",
       {},
       {{"http_port", 8080}},
       "[https://example.com:8080] scheme and port violate convention"},
      {"example.com", {bindValue({"[a]b"})}, {}, "splitting listener address: "},
  };
  for (const Case& c : cases) {
    serverBlock sb;
    for (const ConfigValue& v : c.binds) sb.pile[v.Class].push_back(v);
    Result<Address> addr = ParseAddress(c.key);
    ASSERT_TRUE(addr) << c.key;
    Result<ListenerProtocols> got = listenersForServerBlockAddress(sb, addr->Normalize(), c.options);
    if (got) {
      EXPECT_EQ(listenersText(*got), c.want) << c.key;
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.key << ": " << got.error();
    }
  }
}

std::shared_ptr<serverBlock> siteBlock(std::vector<std::string> keys, int line, std::vector<ConfigValue> binds = {}) {
  auto sb = std::make_shared<serverBlock>();
  for (const std::string& k : keys) sb->block.Keys.push_back(Token{.File = "Orvakfile", .Line = line, .Text = k});
  sb->block.HasBraces = true;
  for (ConfigValue& v : binds) sb->pile[v.Class].push_back(std::move(v));
  return sb;
}

// "addr/proto,addr/proto: keys of each block | ..." for each association.
std::string associationsText(const std::vector<sbAddrAssociation>& assocs) {
  std::vector<std::string> out;
  for (const sbAddrAssociation& a : assocs) {
    std::vector<std::string> addrs;
    for (const addressWithProtocols& awp : a.addressesWithProtocols) {
      addrs.push_back(fmt::format("{}/{}", awp.address, fmt::join(awp.protocols, "+")));
    }
    std::vector<std::string> blocks;
    for (const auto& sb : a.serverBlocks) blocks.push_back(fmt::format("{}", fmt::join(sb->block.GetKeysText(), " ")));
    out.push_back(fmt::format("{}: {}", fmt::join(addrs, ","), fmt::join(blocks, " | ")));
  }
  return fmt::format("{}", fmt::join(out, "\n"));
}

TEST(SiteAddress, PairsListenersWithBlocks) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<serverBlock>> blocks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a key per scheme gets its own listener",
       {siteBlock({"example.com", "http://example.com"}, 1)},
       ":443/: example.com\n:80/: http://example.com"},
      {"blocks on one listener share it",
       {siteBlock({"a.example"}, 1), siteBlock({"b.example"}, 5)},
       ":443/: a.example | b.example"},
      {"listeners serving the same blocks share a server",
       {siteBlock({"a.example"}, 1, {bindValue({"127.0.0.1", "127.0.0.2"})})},
       "127.0.0.1:443/,127.0.0.2:443/: a.example"},
      {"protocols of one address stay together",
       {siteBlock({":8080"}, 1, {bindValue({"127.0.0.1"}, {"h2", "h1"})})},
       "127.0.0.1:8080/h1+h2: :8080"},
      {"a block on two groups of listeners is part of both",
       {siteBlock({"a.example", ":8080"}, 1), siteBlock({":8080", "b.example:8080"}, 5)},
       ":443/: a.example\n:8080/: :8080 | :8080 b.example:8080"},
  };
  for (const Case& c : cases) {
    Result<AddrProtocolBlocks> table = mapAddressToProtocolToServerBlocks(c.blocks, {});
    ASSERT_TRUE(table) << c.name << ": " << table.error();
    std::vector<sbAddrAssociation> assocs = consolidateAddrMappings(*table);
    EXPECT_TRUE(table->empty()) << c.name;
    EXPECT_EQ(associationsText(assocs), c.want) << c.name;
  }
}

TEST(SiteAddress, SplitBlocksKeepTheirSource) {
  auto sb = siteBlock({"a.example", "http://a.example"}, 3, {bindValue({"127.0.0.1"})});
  sb->block.Segments.push_back(orvakfile::Segment{Token{.File = "Orvakfile", .Line = 4, .Text = "respond"}});
  Result<AddrProtocolBlocks> table = mapAddressToProtocolToServerBlocks({sb}, {});
  ASSERT_TRUE(table);
  const auto& https = (*table)["127.0.0.1:443"][""];
  ASSERT_EQ(https.size(), 1u);
  const serverBlock& split = *https.front();
  EXPECT_EQ(split.block.GetKeysText(), std::vector<std::string>{"a.example"});
  ASSERT_EQ(split.parsedKeys.size(), 1u);
  EXPECT_EQ(split.parsedKeys.front().Host, "a.example");
  ASSERT_EQ(split.block.Segments.size(), 1u);
  EXPECT_EQ(split.block.Segments.front().Directive(), "respond");
  EXPECT_TRUE(split.hasClass(kClassBind));
  EXPECT_FALSE(split.block.HasBraces);
}

TEST(SiteAddress, MappingErrorsNameBlockAndKey) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a.example", "wss://b.example"},
       "server block 0, key 1 (wss://b.example): determining listener address: the scheme wss:// is only supported in "
       "browsers; use https:// instead"},
      {{"a.example:99999"}, "parsing key: port 99999 is out of range"},
  };
  for (const auto& [keys, want] : cases) {
    Result<AddrProtocolBlocks> table = mapAddressToProtocolToServerBlocks({siteBlock(keys, 1)}, {});
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), want);
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
