// The admin API: the local admin server, its route table and request
// pipeline (host, origin and browser-safety checks, JSON error replies),
// and the types `admin.api` modules implement to add routes.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/listen.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/task.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"

namespace orvak::async {
class BlockingPool;
}
namespace orvak::tolvane {
struct Config;
class Issuer;
class Logger;
struct TLSCertificate;
}

namespace orvak {

class Context;
struct Config;
struct AdminConfig;
class Logger;

// The default admin address: "localhost:2019", or $ORVAK_ADMIN (even when
// set to the empty string) as the first call finds it. The executable makes
// that call at its start, before any environment file is loaded.
const std::string& DefaultAdminListen();
inline constexpr std::string_view kDefaultRemoteAdminListen = ":2021";

// An admin endpoint's handler; an error becomes the JSON error reply.
class AdminHandler {
 public:
  virtual ~AdminHandler() = default;
  virtual http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

// A plain function (usually a coroutine lambda) as an AdminHandler.
class AdminHandlerFunc final : public AdminHandler {
 public:
  using Func = std::function<http::Task<Error>(http::ResponseWriter&, http::Request&)>;
  explicit AdminHandlerFunc(Func f) : f_(std::move(f)) {}
  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return f_(w, r); }

 private:
  Func f_;
};

struct AdminRoute {
  std::string Pattern;
  std::shared_ptr<AdminHandler> Handler;
};

// Implemented by every module of the `admin.api` namespace.
class AdminRouter {
 public:
  virtual ~AdminRouter() = default;
  virtual std::vector<AdminRoute> Routes() = 0;
};

// "internal redirect; re-authorization required": what the /id/ handler
// returns after rewriting the request path; recognised by identity.
const Error& ErrInternalRedir();

// The one network address of an admin endpoint.
Result<NetworkAddress> parseAdminListenAddr(std::string_view listen, std::string_view default_addr);

// The allowed origins of a local admin endpoint listening on `addr`.
std::vector<http::URL> allowedOrigins(const AdminConfig& admin, const NetworkAddress& addr);

// Starts the local admin server of `cfg` and, on success, stops the previous
// one in the background.
Error replaceLocalAdminServer(Context& ctx, Config& cfg);

// `admin.identity`: the names the server keeps certificates of its own for.
struct IdentityConfig {
  std::vector<std::string> identifiers;
  // tls.issuance, key module; absent or null: one default ACME issuer.
  std::optional<std::vector<json::RawMessage>> issuers;
  static const json::Record<IdentityConfig>& JsonFields();

  std::vector<std::shared_ptr<tolvane::Issuer>> loadedIssuers;
  // The certificate-manager configuration of the identity; with
  // `newCache`, a new identity cache is made for it and replaces the one
  // before. Fails when there is no cache to use.
  Result<std::shared_ptr<tolvane::Config>> tolvaneConfig(const Logger& logger, bool newCache) const;
};

// What one access rule allows; an absent list allows everything, an empty
// one nothing.
struct AdminPermissions {
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> methods;
  static const json::Record<AdminPermissions>& JsonFields();
};

struct AdminAccess {
  std::vector<std::string> public_keys;  // base64 DER certificates
  std::vector<AdminPermissions> permissions;
  static const json::Record<AdminAccess>& JsonFields();

  std::vector<std::shared_ptr<EVP_PKEY>> publicKeys;
};

// The request-context key under which the remote endpoint keeps the
// client's verified certificate chain (std::vector<std::shared_ptr<X509>>,
// the client's own first).
inline constexpr std::string_view kVerifiedChainKey = "admin.remote.verified_chain";

// `admin.remote`: the admin endpoint reached over mutual TLS.
struct RemoteAdmin {
  std::string listen;
  std::vector<AdminAccess> access_control;
  static const json::Record<RemoteAdmin>& JsonFields();

  // Nothing when the client's certificate chain is allowed the request;
  // else the API error to answer with.
  Error enforceAccessControls(const http::Request& r) const;
};

// Obtains and renews the identity certificates of `cfg`, after its apps
// started.
Error manageIdentity(Context& ctx, Config& cfg);
// Starts the remote admin server of `cfg`, if any, and stops the previous
// one in the background.
Error replaceRemoteAdminServer(Context& ctx, Config& cfg);
// Both, as the last step of a load.
Error finishAdminSetup(Context& ctx, Config& cfg);
// The identity certificates with their keys, obtaining missing ones first.
Result<std::vector<tolvane::TLSCertificate>> IdentityCredentials(const Context& ctx, const Logger* logger);

// The certificate manager's logging through a core logger (names map onto
// the logger's names).
std::shared_ptr<const tolvane::Logger> CertificateManagerLogger(Logger logger);
// Stops the current remote and local admin servers; false when one did not
// stop gracefully.
bool stopAdminServers(const Logger& log);

// Whether `addr` names a loopback endpoint (unix, fd, localhost, loopback IP).
bool IsLoopbackAdminAddr(const NetworkAddress& addr);

// Reusable byte buffers, so that reading and posting large configurations
// does not allocate each time.
class BufferPool {
 public:
  std::string Get();
  void Put(std::string b);

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

// A buffer from a pool for the length of one handler; it goes back on every
// way out, so nothing may keep a view of it beyond the handler.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool& p) : pool_(p), buf(p.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(buf)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

 private:
  BufferPool& pool_;

 public:
  std::string buf;
};

// The threads admin handlers run loads and other blocking work on: never the
// admin server's I/O workers.
async::BlockingPool& AdminBlockingPool();

// The largest request body an admin endpoint takes. A parsed configuration
// costs several times its text, and the text is held more than once during a
// load: this bounds what one request can cost, while leaving room for
// configurations of tens of thousands of routes.
inline constexpr size_t kMaxAdminRequestBody = size_t{16} << 20;

// Reads the whole request body into `out`. The errors are ready to reply
// with: 413 for a body of more than kMaxAdminRequestBody bytes (refused by
// its Content-Length before anything is read), 400 for a failed read.
http::Task<Error> ReadRequestBody(http::Request& r, std::string& out);

}  // namespace orvak
