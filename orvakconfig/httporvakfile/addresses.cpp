// Site addresses: parsing and normalising the keys of site blocks, working
// out the listeners each key is served on, and regrouping the blocks so
// that listeners serving the same sites share one server.
#include <algorithm>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "core/listen.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/ip_sources.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/runes.h"
#include "platform/base/runes.h"
#include "platform/net/addr.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

using orvakfile::AppendRune;
using orvakfile::DecodeRune;

// The certificate manager's HTTPS port: a site address on it defaults to
// the https scheme.
constexpr int kStandardHTTPSPort = 443;

// Longer keys are cut: nothing legitimate comes close, and later steps copy
// the text several times.
constexpr size_t kMaxAddressLength = 4096;

// Unicode case tables come from the C library's UTF-8 locale; without it
// only ASCII letters change case.
locale_t utf8Locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool tokensEqual(const Token& a, const Token& b) {
  return a.File == b.File && a.Line == b.Line && a.Text == b.Text && a.wasQuoted == b.wasQuoted &&
         a.heredocMarker == b.heredocMarker && a.snippetName == b.snippetName && a.Imports() == b.Imports();
}

bool tokenListsEqual(const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!tokensEqual(a[i], b[i])) return false;
  }
  return true;
}

// Pile values can't be compared generically. Every block split off by the
// mapping carries its source's pile, and blocks whose segments are equal
// token for token (file and line included) come from the same directives,
// so the shape of the piles is what is left to compare.
bool pilesAlike(const serverBlock& a, const serverBlock& b) {
  if (a.pile.size() != b.pile.size()) return false;
  for (auto ia = a.pile.begin(), ib = b.pile.begin(); ia != a.pile.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (size_t i = 0; i < ia->second.size(); ++i) {
      const ConfigValue& va = ia->second[i];
      const ConfigValue& vb = ib->second[i];
      if (va.Class != vb.Class || va.directive != vb.directive || va.Value.type() != vb.Value.type()) return false;
    }
  }
  return true;
}

bool blocksEqual(const serverBlock& a, const serverBlock& b) {
  if (&a == &b) return true;
  if (a.block.HasBraces != b.block.HasBraces || a.block.IsNamedRoute != b.block.IsNamedRoute) return false;
  if (!tokenListsEqual(a.block.Keys, b.block.Keys) || a.parsedKeys != b.parsedKeys) return false;
  if (a.block.Segments.size() != b.block.Segments.size()) return false;
  for (size_t i = 0; i < a.block.Segments.size(); ++i) {
    if (!tokenListsEqual(a.block.Segments[i], b.block.Segments[i])) return false;
  }
  return pilesAlike(a, b);
}

bool blockListsEqual(const std::vector<std::shared_ptr<serverBlock>>& a,
                     const std::vector<std::shared_ptr<serverBlock>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!blocksEqual(*a[i], *b[i])) return false;
  }
  return true;
}

std::string portOption(const Options& options, std::string_view name, int fallback) {
  auto it = options.find(std::string(name));
  if (it != options.end()) {
    if (const int* v = std::any_cast<int>(&it->second)) return std::to_string(*v);
    if (const int64_t* v = std::any_cast<int64_t>(&it->second)) return std::to_string(*v);
  }
  return std::to_string(fallback);
}

struct keyWithParsedKey {
  Token key;
  Address parsedKey;
};

}  // namespace

Result<Address> ParseAddress(std::string_view str) {
  if (str.size() > kMaxAddressLength) str = str.substr(0, kMaxAddressLength);
  const std::string_view input = TrimUnicodeSpace(str);
  Address a;
  a.Original = std::string(input);

  std::string_view rest = input;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    a.Scheme = std::string(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  std::string_view hostPart = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    hostPart = rest.substr(0, slash);
    a.Path = std::string(rest.substr(slash));
  }

  if (auto hp = net::SplitHostPort(hostPart)) {
    a.Host = std::move(hp->host);
    a.Port = std::move(hp->port);
  } else if (auto hp2 = net::SplitHostPort(std::string(hostPart) + ":")) {
    a.Host = std::move(hp2->host);
  } else {
    a.Host = std::string(hostPart);  // a bare IPv6 address, for one
  }

  if (!a.Port.empty()) {
    Result<int> port = orvakhttp::Atoi(a.Port);
    if (!port) return Fail(Errorf("invalid port '{}': {}", a.Port, port.error()));
    if (*port < 0 || *port > 65535) return Fail(Errorf("port {} is out of range", *port));
  }
  return a;
}

std::string Address::String() const {
  if (Host.empty() && Port.empty()) return "";
  std::string scheme = Scheme;
  if (scheme.empty()) scheme = Port == std::to_string(kStandardHTTPSPort) ? "https" : "http";
  std::string out = scheme + "://";
  if (!Port.empty() && ((scheme == "https" && Port != "443") || (scheme == "http" && Port != "80"))) {
    out += net::JoinHostPort(Host, Port);
  } else {
    out += Host;
  }
  out += Path;
  return out;
}

Address Address::Normalize() const {
  Address a = *this;
  a.Host = std::string(TrimUnicodeSpace(Host));
  if (auto ip = net::ParseIP(a.Host); ip && !ip->is4 && !ip->Is4In6()) a.Host = net::AddrString(*ip);
  a.Scheme = lowerExceptPlaceholders(a.Scheme);
  a.Host = lowerExceptPlaceholders(a.Host);
  return a;
}

std::string lowerExceptPlaceholders(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  bool escaped = false;
  bool inPlaceholder = false;
  for (size_t i = 0; i < str.size();) {
    const orvakfile::Rune r = DecodeRune(str, i);
    i += r.len;
    if (r.c == '\\' && !escaped) {
      AppendRune(out, r.c);
      escaped = true;
      continue;
    }
    if (!escaped) {
      if (r.c == '{') inPlaceholder = true;
      if (r.c == '}') inPlaceholder = false;
    }
    AppendRune(out, inPlaceholder ? r.c : lowerRune(r.c));
    escaped = false;
  }
  return out;
}

Result<ListenerProtocols> listenersForServerBlockAddress(const serverBlock& sblock, const Address& addr,
                                                         const Options& options) {
  if (addr.Scheme == "wss") {
    return Fail(Error::New("the scheme wss:// is only supported in browsers; use https:// instead"));
  }
  if (addr.Scheme == "ws") {
    return Fail(Error::New("the scheme ws:// is only supported in browsers; use http:// instead"));
  }
  if (addr.Scheme != "https" && addr.Scheme != "http" && !addr.Scheme.empty()) {
    return Fail(Errorf("unsupported URL scheme {}://", addr.Scheme));
  }

  const std::string httpPort = portOption(options, "http_port", 80);
  const std::string httpsPort = portOption(options, "https_port", 443);

  std::string lnPort = addr.Port;
  if (lnPort.empty()) lnPort = addr.Scheme == "http" ? httpPort : httpsPort;

  if ((addr.Scheme == "http" && lnPort == httpsPort) || (addr.Scheme == "https" && lnPort == httpPort)) {
    return Fail(Errorf("[{}] scheme and port violate convention", addr.String()));
  }

  std::vector<addressesWithProtocols> entries;
  if (auto it = sblock.pile.find(kClassBind); it != sblock.pile.end()) {
    for (const ConfigValue& v : it->second) {
      if (const auto* awp = std::any_cast<addressesWithProtocols>(&v.Value)) entries.push_back(*awp);
    }
  }
  if (entries.empty()) {
    auto it = options.find("default_bind");
    const auto* defaults = it == options.end() ? nullptr : std::any_cast<std::vector<ConfigValue>>(&it->second);
    if (defaults) {
      for (const ConfigValue& v : *defaults) {
        if (const auto* awp = std::any_cast<addressesWithProtocols>(&v.Value)) entries.push_back(*awp);
      }
    } else {
      entries.push_back(addressesWithProtocols{.addresses = {""}});
    }
  }

  ListenerProtocols listeners;
  for (const addressesWithProtocols& entry : entries) {
    for (const std::string& bindAddr : entry.addresses) {
      Result<SplitAddress> split = SplitNetworkAddress(bindAddr);
      if (!split) return Fail(Wrapf(split.error(), "splitting listener address: {}", split.error()));
      // The port always comes from the site address, never from the bind.
      const std::string joined = JoinNetworkAddress(split->network, split->host, lnPort);
      Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(joined, "tcp", 0);
      if (!na) return Fail(Wrapf(na.error(), "parsing network address: {}", na.error()));
      std::set<std::string>& protocols = listeners[na->String()];
      protocols.insert(entry.protocols.begin(), entry.protocols.end());
    }
  }
  return listeners;
}

Result<AddrProtocolBlocks> mapAddressToProtocolToServerBlocks(const std::vector<std::shared_ptr<serverBlock>>& blocks,
                                                              const Options& options) {
  AddrProtocolBlocks result;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const serverBlock& sblock = *blocks[i];
    std::map<std::string, std::map<std::string, std::vector<keyWithParsedKey>>> perBlock;

    for (size_t j = 0; j < sblock.block.Keys.size(); ++j) {
      const Token& key = sblock.block.Keys[j];
      Result<Address> parsed = ParseAddress(key.Text);
      if (!parsed) return Fail(Wrapf(parsed.error(), "parsing key: {}", parsed.error()));
      const Address addr = parsed->Normalize();

      Result<ListenerProtocols> listeners = listenersForServerBlockAddress(sblock, addr, options);
      if (!listeners) {
        return Fail(Wrapf(listeners.error(), "server block {}, key {} ({}): determining listener address: {}", i, j,
                          key.Text, listeners.error()));
      }
      for (auto& [lnAddr, protocols] : *listeners) {
        if (protocols.empty()) protocols.insert("");
        for (const std::string& proto : protocols) {
          perBlock[lnAddr][proto].push_back(keyWithParsedKey{key, addr});
        }
      }
    }

    for (const auto& [lnAddr, byProto] : perBlock) {
      for (const auto& [proto, keys] : byProto) {
        auto sb = std::make_shared<serverBlock>();
        sb->block.Segments = sblock.block.Segments;
        sb->pile = sblock.pile;
        for (const keyWithParsedKey& k : keys) {
          sb->block.Keys.push_back(k.key);
          sb->parsedKeys.push_back(k.parsedKey);
        }
        result[lnAddr][proto].push_back(std::move(sb));
      }
    }
  }
  return result;
}

std::vector<sbAddrAssociation> consolidateAddrMappings(AddrProtocolBlocks& table) {
  std::vector<sbAddrAssociation> out;
  std::vector<std::string> addresses;
  for (const auto& entry : table) addresses.push_back(entry.first);

  for (const std::string& addr : addresses) {
    auto at = table.find(addr);
    if (at == table.end()) continue;
    std::vector<std::string> protocols;
    for (const auto& entry : at->second) protocols.push_back(entry.first);

    for (const std::string& proto : protocols) {
      at = table.find(addr);
      if (at == table.end()) break;
      auto pt = at->second.find(proto);
      if (pt == at->second.end()) continue;
      const std::vector<std::shared_ptr<serverBlock>> blocks = pt->second;

      // Every listener (with protocol) serving exactly these blocks joins.
      std::map<std::string, std::vector<std::string>> recorded;
      for (auto a = table.begin(); a != table.end();) {
        for (auto p = a->second.begin(); p != a->second.end();) {
          if (blockListsEqual(p->second, blocks)) {
            recorded[a->first].push_back(p->first);
            p = a->second.erase(p);
          } else {
            ++p;
          }
        }
        a = a->second.empty() ? table.erase(a) : std::next(a);
      }

      sbAddrAssociation assoc;
      for (auto& [a, ps] : recorded) {
        std::sort(ps.begin(), ps.end());
        assoc.addressesWithProtocols.push_back(addressWithProtocols{a, std::move(ps)});
      }
      assoc.serverBlocks = blocks;
      out.push_back(std::move(assoc));
    }
  }
  table.clear();
  return out;
}

}  // namespace orvak::orvakconfig::httporvakfile
