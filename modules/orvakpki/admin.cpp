/*
 * Serves read-only views of certificate authorities over the admin API. Provision keeps the
 * context and, if configured, the PKI app; Routes sends everything under "/pki/" to
 * handleAPIEndpoints, which picks one of two views by path shape and passes both to handleCA. That
 * resolves the authority on the blocking pool, encodes its certificates as PEM and writes either a
 * JSON description or the bare chain. The default authority can be served even when nothing
 * configures it, in which case the lookup provisions it on the spot.
 */
#include "modules/orvakpki/admin.h"

#include "core/orvak.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/runtime.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakpki {

namespace {

// Keeps empty segments, so positions stay fixed and the result has at least one element:
// "/pki/ca/local" gives "", "pki", "ca", "local", and an empty path gives one empty string.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

struct PEMs {
  std::string root;
  std::string inter;
};

Result<PEMs> rootAndIntermediatePEM(const CA& ca) {
  PEMs out;
  auto root = pemEncodeCertificate(ca.RootCertificate().get());
  if (!root) return Fail(root.error());
  out.root = std::move(*root);
  // Blocks are appended in chain order, so the signing certificate stays first. An empty chain
  // leaves the string empty without an error.
  for (const CertPtr& c : ca.IntermediateCertificateChain()) {
    auto block = pemEncodeCertificate(c.get());
    if (!block) return Fail(block.error());
    out.inter += *block;
  }
  return out;
}

}  // namespace

const json::Record<caInfo>& caInfo::JsonFields() {
  static const json::Record<caInfo> r{
      json::Field("id", &caInfo::id),
      json::Field("name", &caInfo::name),
      json::Field("root_common_name", &caInfo::root_common_name),
      json::Field("intermediate_common_name", &caInfo::intermediate_common_name),
      json::Field("root_certificate", &caInfo::root_certificate),
      json::Field("intermediate_certificate", &caInfo::intermediate_certificate),
  };
  return r;
}

ModuleInfo adminAPI::OrvakModule() const {
  return {"admin.api.pki", [] { return std::make_unique<adminAPI>(); }};
}

Error adminAPI::Provision(Context& ctx) {
  ctx_ = WeakContext(ctx);
  log_ = ctx.Logger(this);
  // The pointer is set only if the app really is a PKI. Otherwise it stays null and the lookup
  // falls through to the default authority.
  if (auto app = ctx.AppIfConfigured("pki"); app && dynamic_cast<PKI*>(app->get())) pkiApp_ = *app;
  return {};
}

std::vector<AdminRoute> adminAPI::Routes() {
  // The handler captures this module by raw pointer, so the module has to outlive the routes it
  // returns.
  return {{"/pki/", std::make_shared<AdminHandlerFunc>([this](http::ResponseWriter& w, http::Request& r) {
             return handleAPIEndpoints(w, r);
           })}};
}

http::Task<Error> adminAPI::handleAPIEndpoints(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.url.path;
  if (rest.starts_with("/pki/")) rest.remove_prefix(5);
  // "/pki/ca/local" leaves "ca/local", two parts, for the JSON view; "/pki/ca/local/certificates"
  // gives three. A trailing slash as in "/pki/ca/local/" also gives three, but the last is empty,
  // so it ends in the 404.
  const auto parts = SplitPath(rest);
  if (parts.size() == 2 && parts[0] == "ca" && !parts[1].empty()) co_return co_await handleCA(w, r, false);
  if (parts.size() == 3 && parts[0] == "ca" && !parts[1].empty() && parts[2] == "certificates") {
    co_return co_await handleCA(w, r, true);
  }
  co_return NewAPIError(404, Errorf("resource not found: {}", r.url.path));
}

Result<std::shared_ptr<CA>> adminAPI::getCAFromAPIRequestPath(const http::Request& r) {
  const auto parts = SplitPath(r.url.path);
  // Splits the full path, unlike the router above, so the leading slash and "pki" shift the ID to
  // index 3.
  const std::string id = parts.size() > 3 ? parts[3] : "";
  if (id.empty()) return Fail(NewAPIError(400, Errorf("missing CA in path")));
  if (auto* app = dynamic_cast<PKI*>(pkiApp_.get())) {
    if (auto it = app->certificate_authorities.find(id); it != app->certificate_authorities.end()) return it->second;
  }
  if (id != kDefaultCAID) return Fail(NewAPIError(404, Errorf("no certificate authority configured with id: {}", id)));
  // Held until return, so a second request waits and then loads what the first one stored. The new
  // CA is not cached here: each such request provisions its own from storage.
  std::lock_guard lock(provision_mu_);
  auto ca = std::make_shared<CA>();
  Context ctx = ctx_.Lock();
  if (Error err = ca->Provision(ctx, id, log_)) {
    return Fail(NewAPIError(500, Wrapf(err, "failed to provision CA {}, {}", id, err)));
  }
  return ca;
}

http::Task<Error> adminAPI::handleCA(http::ResponseWriter& w, http::Request& r, bool certificates) {
  if (r.method != "GET") co_return NewAPIError(405, Errorf("method not allowed: {}", r.method));
  // Provisioning an unconfigured authority reads and writes storage.
  auto ca = co_await async::Blocking().Run([&] { return getCAFromAPIRequestPath(r); });
  if (!ca) co_return ca.error();
  auto pems = rootAndIntermediatePEM(**ca);
  if (!pems) {
    co_return NewAPIError(500, Wrapf(pems.error(), "failed to get root and intermediate cert for CA {}: {}",
                                     (*ca)->ID(), pems.error()));
  }
  if (certificates) {
    // Intermediates go out before the root, so the chain reads from the signing certificate up to
    // its issuer.
    w.Header().Set("Content-Type", "application/pem-certificate-chain");
    if (Error err = co_await w.Write(pems->inter)) co_return err;
    co_return co_await w.Write(pems->root);
  }
  const CA& a = **ca;
  // Common names are the configured templates expanded now, not read from the certificates. With
  // the name "Lab", "{pki.ca.name} - ECC Intermediate" becomes "Lab - ECC Intermediate".
  caInfo info{a.ID(),
              a.name,
              a.newReplacer()->ReplaceAll(a.root_common_name, ""),
              a.newReplacer()->ReplaceAll(a.intermediate_common_name, ""),
              pems->root,
              pems->inter};
  auto body = json::Marshal(info);
  if (!body) co_return NewAPIError(500, body.error());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  co_return co_await w.Write(*body);
}

}  // namespace orvak::modules::orvakpki
