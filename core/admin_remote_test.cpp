#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/admin.h"
#include "core/context.h"
#include "core/orvak.h"
#include "platform/base/base64.h"
#include "platform/http/errors.h"
#include "tolvane/certificate.h"
#include "tolvane/certs_testing.h"

namespace orvak {
namespace {

using ::testing::HasSubstr;
using X509Chain = std::vector<std::shared_ptr<X509>>;

std::shared_ptr<X509> Parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::shared_ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::shared_ptr<EVP_PKEY> KeyOf(const std::shared_ptr<X509>& cert) {
  EVP_PKEY* k = X509_get0_pubkey(cert.get());
  EVP_PKEY_up_ref(k);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

std::string B64(const std::shared_ptr<X509>& cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out = Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// The status and message of an access decision; 0 when allowed.
std::pair<int, std::string> Decide(const RemoteAdmin& remote, const X509Chain& chain, std::string method,
                                   std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.url.path = std::move(path);
  r.ctx.Set(kVerifiedChainKey, chain);
  Error err = remote.enforceAccessControls(r);
  if (!err) return {0, ""};
  const auto* api = dynamic_cast<const APIError*>(err.detail());
  return {api ? api->HTTPStatus : -1, err.message()};
}

TEST(RemoteAdminAccess, TheFirstMatchingRuleDecidesWithEveryEntry) {
  auto key = [](std::string cn) { return Parse(tolvane::testing::MakeCert({.cn = std::move(cn)}).cert); };
  const auto ops = key("ops"), reader = key("reader"), split = key("split"), none = key("none"), ca = key("ca"),
             other = key("other");
  RemoteAdmin remote;
  auto rule = [&](std::vector<std::shared_ptr<X509>> certs, std::vector<AdminPermissions> perms) {
    AdminAccess a;
    for (const auto& c : certs) a.publicKeys.push_back(KeyOf(c));
    a.permissions = std::move(perms);
    remote.access_control.push_back(std::move(a));
  };
  using Strings = std::vector<std::string>;
  rule({ops}, {});
  rule({reader}, {{Strings{"/config"}, Strings{"GET"}}});
  // Two entries: each must allow the request, so neither request passes.
  rule({split}, {{Strings{"/config/"}, Strings{"GET"}}, {Strings{"/load"}, Strings{"POST"}}});
  rule({none}, {{std::nullopt, Strings{}}});
  rule({ca}, {{Strings{"/id/"}, std::nullopt}});
  // A later rule for the same key never decides.
  rule({reader}, {});
  struct Case {
    const char* name;
    X509Chain chain;
    const char* method;
    const char* path;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no rules", {ops}, "DELETE", "/stop", 0, ""},
      {"allowed method and prefix", {reader}, "GET", "/config/apps", 0, ""},
      {"a plain prefix", {reader}, "GET", "/configure", 0, ""},
      {"another path", {reader}, "GET", "/id/x", 403, "not authorized to access this path"},
      {"another method", {reader}, "POST", "/config/", 403, "not authorized to use this method"},
      {"methods compared exactly", {reader}, "get", "/config/", 403, "not authorized to use this method"},
      {"first of two entries", {split}, "GET", "/config/", 403, "not authorized to use this method"},
      {"second of two entries", {split}, "POST", "/load", 403, "not authorized to use this method"},
      {"empty method list", {none}, "GET", "/", 403, "not authorized to use this method"},
      {"matched by the authority above", {other, ca}, "PUT", "/id/a", 0, ""},
      {"the client's own certificate first", {reader, ca}, "GET", "/id/a", 403, "not authorized to access this path"},
      {"no matching key", {other}, "GET", "/config/", 401, "client identity not authorized"},
      {"no chain", {}, "GET", "/config/", 401, "client identity not authorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, message] = Decide(remote, c.chain, c.method, c.path);
    EXPECT_EQ(status, c.status);
    if (c.status) EXPECT_THAT(message, HasSubstr(c.message));
  }
  http::Request plain;
  plain.method = "GET";
  plain.url.path = "/config/";
  EXPECT_THAT(remote.enforceAccessControls(plain).message(), HasSubstr("client identity not authorized"));
}

// In this order: no process-wide identity cache exists before the first
// identity set-up.
TEST(RemoteAdminSetUp, NeedsAnIdentityCacheAndParsableKeys) {
  auto cert = Parse(tolvane::testing::MakeCert({.cn = "ops"}).cert);
  auto config = [&](std::string admin) {
    auto cfg = std::make_shared<Config>();
    cfg->admin = std::make_shared<AdminConfig>();
    EXPECT_FALSE(json::Unmarshal(admin, *cfg->admin)) << admin;
    return cfg;
  };
  const std::string remote =
      R"("remote":{"listen":"127.0.0.1:0","access_control":[{"public_keys":[")" + B64(cert) + R"("]}]})";

  auto cfg = config("{" + remote + "}");
  auto [ctx, cancel] = NewContextForConfig(Context(), cfg);
  EXPECT_EQ(replaceRemoteAdminServer(ctx, *cfg).message(),
            "cannot enable remote admin without a certificate cache; configure identity management to initialize a "
            "certificate cache");
  EXPECT_EQ(IdentityCredentials(ctx, nullptr).error().message(), "no server identity configured");

  // An identity without identifiers or issuers still makes the cache.
  auto with_identity = config(R"({"identity":{"issuers":[]},)" + remote + "}");
  auto [ctx2, cancel2] = NewContextForConfig(Context(), with_identity);
  EXPECT_FALSE(manageIdentity(ctx2, *with_identity));
  EXPECT_EQ(IdentityCredentials(ctx2, nullptr).error().message(), "no identifiers configured");

  auto bad = config(R"({"remote":{"listen":"127.0.0.1:0","access_control":[{},{"public_keys":[")" + B64(cert) +
                    R"(","AAAA"]}]}})");
  auto [ctx3, cancel3] = NewContextForConfig(Context(), bad);
  EXPECT_THAT(replaceRemoteAdminServer(ctx3, *bad).message(),
              HasSubstr("access control 1 public key 1: parsing base64 certificate DER: "));

  // A load without identity reuses the cache an earlier load made.
  auto [ctx4, cancel4] = NewContextForConfig(Context(), cfg);
  EXPECT_FALSE(replaceRemoteAdminServer(ctx4, *cfg));
  auto unloaded = config("{}");
  EXPECT_FALSE(replaceRemoteAdminServer(ctx4, *unloaded));
  EXPECT_TRUE(stopAdminServers(Log()));
  for (auto* c : {&cancel, &cancel2, &cancel3, &cancel4}) (*c)(Error());
}

}  // namespace
}  // namespace orvak
