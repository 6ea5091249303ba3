#include "platform/http/proxy_env.h"

#include <cstdlib>

#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"

namespace orvak::http {

namespace {

std::string envOf(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Whether one NO_PROXY entry covers the host (and port): "*", an IP or
// CIDR range, a domain with its subdomains ("example.com", ".example.com"),
// each with an optional ":port".
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  std::string e = lower(entry);
  if (auto p = net::ParsePrefix(e)) {
    auto ip = net::ParseIP(host);
    return ip && p->Contains(*ip);
  }
  std::string_view want_port;
  if (auto hp = net::SplitHostPortView(e); hp && !net::ParseIP(e)) {
    want_port = hp->port;
    e = std::string(hp->host);
  }
  if (!want_port.empty() && want_port != port) return false;
  if (auto ip = net::ParseIP(e)) {
    auto h = net::ParseIP(host);
    return h && net::AddrString(*ip) == net::AddrString(*h);
  }
  if (e.starts_with("*.")) e.erase(0, 1);
  if (e.starts_with(".")) return host.ends_with(e) || host == e.substr(1);
  return host == e || host.ends_with("." + e);
}

}  // namespace

ProxyEnv ProxyEnv::FromProcess() {
  return {envOf("HTTP_PROXY", "http_proxy"), envOf("HTTPS_PROXY", "https_proxy"), envOf("NO_PROXY", "no_proxy")};
}

Result<std::string> ProxyForURL(const ProxyEnv& env, std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  const std::string& proxy = u->scheme == "https" ? env.https_proxy : u->scheme == "http" ? env.http_proxy : "";
  if (proxy.empty()) return std::string();
  const std::string host = lower(u->Hostname());
  std::string port(u->Port());
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  // Loopback never goes through a proxy.
  if (host == "localhost" || host.ends_with(".localhost")) return std::string();
  if (auto ip = net::ParseIP(host); ip && ip->IsLoopback()) return std::string();
  std::string_view rest = env.no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view entry = TrimBlanks(rest.substr(0, comma));
    if (!entry.empty() && entryMatches(entry, host, port)) return std::string();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string out = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto p = ParseURL(out);
  if (!p || p->host.empty()) return Fail(Errorf("invalid proxy address {:?}", proxy));
  return out;
}

}  // namespace orvak::http
