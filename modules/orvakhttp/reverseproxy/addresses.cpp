#include "modules/orvakhttp/reverseproxy/addresses.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/listen.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

Result<parsedAddr> parseURLAddress(std::string_view text) {
  if (contains(text, "{")) {
    return Fail(Errorf("due to parsing difficulties, placeholders are not allowed when an upstream address contains a scheme"));
  }
  std::string port;
  bool portRange = false;
  Result<http::URL> u = http::ParseURL(text);
  if (!u) {
    const std::string msg = u.error().message();
    // A range such as 8000-8003 is no valid URL port: parse again with a
    // stand-in port and keep the range.
    if (!contains(msg, "invalid port") || !contains(msg, "-")) {
      return Fail(Errorf("parsing upstream URL: {}", msg));
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("parsing upstream URL: {}", msg));
    port = std::string(text.substr(colon + 1));
    if (std::count(port.begin(), port.end(), '-') != 1) {
      return Fail(Errorf("parsing upstream URL: parse \"{}\": port range invalid: {}", text, port));
    }
    u = http::ParseURL(replaceAll(std::string(text), port, "0"));
    if (!u) return Fail(Errorf("parsing upstream URL: {}", u.error().message()));
    portRange = true;
  }
  if (!portRange) port = std::string(u->Port());
  if (!u->path.empty() || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return Fail(Errorf("for now, URLs for proxy upstreams only support scheme, host, and port components"));
  }
  const std::string& scheme = u->scheme;
  if (scheme == "http" && port == "443") {
    return Fail(Errorf("upstream address has conflicting scheme (http://) and port (:443, the HTTPS port)"));
  }
  if (scheme == "https" && port == "80") {
    return Fail(Errorf("upstream address has conflicting scheme (https://) and port (:80, the HTTP port)"));
  }
  if (scheme == "h2c" && port == "443") {
    return Fail(Errorf("upstream address has conflicting scheme (h2c://) and port (:443, the HTTPS port)"));
  }
  if (port.empty()) {
    if (scheme.empty() || scheme == "http" || scheme == "h2c") port = "80";
    else if (scheme == "https") port = "443";
  }
  return parsedAddr{.network = "", .scheme = scheme, .host = std::string(u->Hostname()), .port = port, .valid = true};
}

parsedAddr parseNetworkAddress(std::string_view text) {
  parsedAddr a;
  if (Result<SplitAddress> s = SplitNetworkAddress(text)) {
    a.network = s->network;
    a.host = s->host;
    a.port = s->port;
  } else {
    // Not splittable: the whole text is the host, and a network prefix
    // that can be told apart still counts.
    a.host = std::string(text);
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
      std::string network(text.substr(0, slash));
      std::transform(network.begin(), network.end(), network.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      a.network = network;
    }
  }
  if (a.port.empty() && !contains(a.host, "{") && !IsUnixNetwork(a.network) && !IsFdNetwork(a.network)) {
    a.port = "80";
  }
  return a;
}

}  // namespace

Result<parsedAddr> parseUpstreamDialAddress(std::string_view upstreamAddr) {
  parsedAddr a;
  if (contains(upstreamAddr, "://")) {
    Result<parsedAddr> u = parseURLAddress(upstreamAddr);
    if (!u) return Fail(u.error());
    a = std::move(*u);
  } else {
    a = parseNetworkAddress(upstreamAddr);
  }
  if (a.network == "unix+h2c") {
    a.network = "unix";
    a.scheme = "h2c";
  }
  a.valid = true;
  return a;
}

std::string parsedAddr::dialAddr() const {
  if (!valid) return {};
  if (!network.empty()) return JoinNetworkAddress(network, host, port);
  if (port.empty() && contains(host, "{")) return host;
  if (contains(host, ":")) return fmt::format("[{}]:{}", host, port);
  return host + ":" + port;
}

bool parsedAddr::replaceablePort() const { return contains(port, "{") && contains(port, "}"); }

}  // namespace orvak::modules::orvakhttp::reverseproxy
