#include "modules/orvakhttp/reverseproxy/command.h"

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/listen.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "modules/orvakhttp/reverseproxy/addresses.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/base/strings.h"
#include "platform/http/header.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

using HeaderSet = std::map<std::string, std::string>;

// "Field: value" entries, later ones replacing earlier ones of a name.
Result<HeaderSet> headerFlags(const cli::FlagSet& f, std::string_view flag) {
  Result<std::vector<std::string>> entries = f.GetStringArray(flag);
  if (!entries) return Fail(Errorf("invalid header flag: {}", entries.error()));
  HeaderSet set;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& entry = (*entries)[i];
    const size_t colon = entry.find(':');
    std::string name = colon == std::string::npos ? std::string() : std::string(TrimSpace(entry.substr(0, colon)));
    std::string value = colon == std::string::npos ? std::string() : std::string(TrimSpace(entry.substr(colon + 1)));
    if (name.empty() || value.empty()) {
      return Fail(Errorf("{} {}: invalid format \"{}\" (expecting \"Field: value\")", flag, i, entry));
    }
    set[http::CanonicalHeaderKey(name)] = std::move(value);
  }
  return set;
}

std::string setJSON(const HeaderSet& set) {
  std::string out = "{";
  for (const auto& [name, value] : set) {
    if (out.size() > 1) out += ',';
    out += fmt::format("{}:[{}]", json::Quote(name), json::Quote(value));
  }
  return out + "}";
}

}  // namespace

ReverseProxyCommandText ReverseProxyText() {
  return {
      .Name = "reverse-proxy",
      .Usage = "[--from <addr>] [--to <addr>] [--change-host-header] [--insecure] [--internal-certs] "
               "[--disable-redirects] [--header-up \"Field: value\"] [--header-down \"Field: value\"] "
               "[--access-log] [--debug]",
      .Short = "A quick and production-ready reverse proxy",
      .Long = R"(A simple but production-ready reverse proxy. Useful for quick deployments,
demos, and development.

Simply shuttles HTTP(S) traffic from the --from address to the --to address.
Multiple --to addresses may be specified by repeating the flag.

Unless otherwise specified in the addresses, the --from address will be
assumed to be HTTPS if a hostname is given, and the --to address will be
assumed to be HTTP.

If the --from address has a host or IP, Orvak will attempt to serve the
proxy over HTTPS with a certificate (unless overridden by the HTTP scheme
or port).

If serving HTTPS:
  --disable-redirects can be used to avoid binding to the HTTP port.
  --internal-certs can be used to force issuance certs using the internal
    CA instead of attempting to issue a public certificate.

For proxying:
  --header-up can be used to set a request header to send to the upstream.
  --header-down can be used to set a response header to send back to the client.
  --change-host-header sets the Host header on the request to the address
    of the upstream, instead of defaulting to the incoming Host header.
    This is a shortcut for --header-up "Host: {http.reverse_proxy.upstream.hostport}".
  --insecure disables TLS verification with the upstream. WARNING: THIS
    DISABLES SECURITY BY NOT VERIFYING THE UPSTREAM'S CERTIFICATE.
)",
  };
}

void DefineReverseProxyFlags(cli::FlagSet& f) {
  f.String("from", "f", "localhost", "Address on which to receive traffic");
  f.StringList("to", "t", {}, "Upstream address(es) to which traffic should be sent");
  f.Bool("change-host-header", "c", false, "Set upstream Host header to address of upstream");
  f.Bool("insecure", "", false, "Disable TLS verification (WARNING: DISABLES SECURITY BY NOT VERIFYING TLS CERTIFICATES!)");
  f.Bool("disable-redirects", "r", false, "Disable HTTP->HTTPS redirects");
  f.Bool("internal-certs", "i", false, "Use internal CA for issuing certs");
  f.StringArray("header-up", "H", {}, "Set a request header to send to the upstream (format: \"Field: value\")");
  f.StringArray("header-down", "d", {}, "Set a response header to send back to the client (format: \"Field: value\")");
  f.Bool("access-log", "", false, "Enable the access log");
  f.Bool("debug", "v", false, "Enable verbose debug logs");
}

Result<reverseProxyPlan> reverseProxyConfig(const cli::FlagSet& f) {
  auto flag = [&](std::string_view n) { return f.GetBool(n).value_or(false); };
  const std::string from = f.GetString("from").value_or("");
  Result<std::vector<std::string>> to = f.GetStringList("to");
  if (!to) return Fail(Errorf("invalid to flag: {}", to.error()));
  if (to->empty()) return Fail(Errorf("--to is required"));

  Result<orvakconfig::httporvakfile::Address> fromAddr = orvakconfig::httporvakfile::ParseAddress(from);
  if (!fromAddr) return Fail(Errorf("invalid downstream address {}: {}", from, fromAddr.error()));
  if (!fromAddr->Path.empty()) return Fail(Errorf("paths are not allowed: {}", from));
  if (fromAddr->Scheme.empty()) fromAddr->Scheme = fromAddr->Port == "80" || fromAddr->Host.empty() ? "http" : "https";
  if (fromAddr->Port.empty()) {
    if (fromAddr->Scheme == "http") fromAddr->Port = "80";
    else if (fromAddr->Scheme == "https") fromAddr->Port = "443";
  }

  reverseProxyPlan plan;
  std::string upstreamScheme;
  for (const std::string& value : *to) {
    Result<parsedAddr> pa = parseUpstreamDialAddress(value);
    if (!pa) return Fail(Errorf("invalid upstream address {}: {}", value, pa.error()));
    if (upstreamScheme.empty()) upstreamScheme = pa->scheme;
    plan.to.push_back(pa->dialAddr());
  }

  std::string transport = R"({"protocol":"http")";
  if (upstreamScheme == "https") transport += flag("insecure") ? R"(,"tls":{"insecure_skip_verify":true})" : R"(,"tls":{})";
  transport += "}";

  std::string upstreams;
  auto addUpstream = [&](const std::string& dial) {
    if (!upstreams.empty()) upstreams += ',';
    upstreams += fmt::format(R"({{"dial":{}}})", json::Quote(dial));
  };
  for (const std::string& dial : plan.to) {
    Result<NetworkAddress> na = ParseNetworkAddress(dial);
    if (!na) return Fail(Errorf("invalid upstream address {}: {}", dial, na.error()));
    if (na->StartPort == 0 && na->EndPort == 0) {
      addUpstream(dial);
      continue;
    }
    for (unsigned port = na->StartPort; port <= na->EndPort; ++port) {
      addUpstream(JoinNetworkAddress("", na->Host, std::to_string(port)));
      if (port == na->EndPort) break;
    }
  }

  Result<HeaderSet> up = headerFlags(f, "header-up");
  if (!up) return Fail(up.error());
  Result<HeaderSet> down = headerFlags(f, "header-down");
  if (!down) return Fail(down.error());
  if (flag("change-host-header")) (*up)["Host"] = "{http.reverse_proxy.upstream.hostport}";

  std::string handler = fmt::format(R"({{"handler":"reverse_proxy","transport":{},"upstreams":[{}])", transport, upstreams);
  if (!up->empty() || !down->empty()) {
    std::string headers;
    if (!up->empty()) headers += fmt::format(R"("request":{{"set":{}}})", setJSON(*up));
    if (!down->empty()) headers += fmt::format(R"({}"response":{{"set":{}}})", headers.empty() ? "" : ",", setJSON(*down));
    handler += fmt::format(R"(,"headers":{{{}}})", headers);
  }
  handler += "}";

  std::string route = "{";
  if (!fromAddr->Host.empty()) route += fmt::format(R"("match":[{{"host":[{}]}}],)", json::Quote(fromAddr->Host));
  route += fmt::format(R"("handle":[{}]}})", handler);

  std::string server = fmt::format(R"({{"listen":[{}],"routes":[{}])", json::Quote(":" + fromAddr->Port), route);
  if (fromAddr->Scheme == "http") {
    server += R"(,"automatic_https":{"disable":true})";
  } else if (flag("disable-redirects")) {
    server += R"(,"automatic_https":{"disable_redirects":true})";
  }
  if (flag("access-log")) server += R"(,"logs":{})";
  server += "}";

  std::string apps = fmt::format(R"("http":{{"servers":{{"proxy":{}}}}})", server);
  if (flag("internal-certs") && !fromAddr->Host.empty()) {
    apps += fmt::format(R"(,"tls":{{"automation":{{"policies":[{{"issuers":[{{"module":"internal"}}],"subjects":[{}]}}]}}}})",
                        json::Quote(fromAddr->Host));
  }
  plan.config = fmt::format(R"({{"admin":{{"config":{{"persist":false}},"disabled":true}},"apps":{{{}}})", apps);
  if (flag("debug")) plan.config += R"(,"logging":{"logs":{"default":{"level":"DEBUG"}}})";
  plan.config += "}";
  plan.from = fromAddr->String();
  return plan;
}

std::pair<int, Error> cmdReverseProxy(cli::Command& cmd) {
  TrapSignals();
  Result<reverseProxyPlan> plan = reverseProxyConfig(cmd.Flags());
  if (!plan) return {1, plan.error()};
  if (Error err = Load(plan->config, true)) return {1, err};
  Log().Info("orvak proxying", {String("from", plan->from), Strings("to", plan->to)});
  if (plan->to.size() > 1) Log().Info("using default load balancing policy", {String("policy", "random")});
  // The process ends through the interrupt handling, never by returning.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
