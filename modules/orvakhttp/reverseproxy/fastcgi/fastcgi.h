// Module `http.reverse_proxy.transport.fastcgi`: the reverse proxy's
// transport to FastCGI applications (PHP-FPM and the like). Each round trip
// builds the request's CGI/1.1 environment, dials the chosen upstream over
// TCP or a Unix socket, and runs one exchange on that connection, which the
// response body closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/reverseproxy/fastcgi/client.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"
#include "platform/net/dialer.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

class Transport final : public Module,
                        public JSONModule<Transport>,
                        public Provisioner,
                        public RoundTripper,
                        public BufferedTransport,
                        public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Placeholders allowed; "{http.vars.root}" when empty.
  std::string Root;
  // Where the path splits into script name and path info; no case.
  std::vector<std::string> SplitPath;
  bool ResolveRootSymlink = false;
  // Placeholders allowed in values; they override the standard variables.
  std::map<std::string, std::string> EnvVars;
  Duration DialTimeout;
  // Absolute deadlines set once before the exchange.
  Duration ReadTimeout;
  Duration WriteTimeout;
  bool CaptureStderr = false;
  static const json::Record<Transport>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  // Small bodies of unknown length get buffered, and so a length, by the
  // handler: FastCGI needs one.
  std::pair<int64_t, int64_t> DefaultBufferSizes() const override { return {4096, 0}; }
  Task<Result<http::ClientResponse>> RoundTrip(http::Request& r) override;
  // transport fastcgi { root, split, env, resolve_root_symlink,
  // dial_timeout, read_timeout, write_timeout, capture_stderr }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The CGI environment of the (prepared) request.
  Result<envVars> buildEnv(const http::Request& r) const;
  // The byte position just past the first split text in `path`, 0 without
  // split texts, -1 when none occurs.
  int64_t splitPos(std::string_view path) const;

 private:
  // Hands each variable of the request's environment to `emit(name,
  // value)`, every name once, with the value buildEnv gives it; the views
  // last for the call only.
  template <class Emit>
  orvak::Error eachVar(const http::Request& r, Emit&& emit) const;

  // The provisioned settings; nothing changes them afterwards.
  std::string root_;
  // Per standard variable (fastcgi.cpp's stdVar): an env setting of that
  // name replaces it.
  std::vector<bool> stdReplaced_;
  std::vector<std::string> splitPath_;
  std::shared_ptr<net::Dialer> dialer_;
  std::string serverSoftware;
  Logger logger;
};

// The environment as a log object; credential variables blanked unless
// logCredentials.
struct loggableEnv {
  const envVars* vars = nullptr;
  bool logCredentials = false;
  LogField MarshalLogObject(std::string key) const;
};

// Byte offsets of the first occurrence of `s` in `p`, compared without
// regard to case on whole characters; {-1, -1} when it does not occur.
std::pair<int64_t, int64_t> nonASCIISplitMatch(std::string_view p, std::string_view s);

// The php_fastcgi directive's routes.
Result<std::vector<orvakconfig::httporvakfile::ConfigValue>> parsePHPFastCGI(orvakconfig::httporvakfile::Helper h);

// Registers the transport and the php_fastcgi directive.
void Register();

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
