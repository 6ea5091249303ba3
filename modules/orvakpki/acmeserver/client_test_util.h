// A small ACME client for the tests: requests straight to a Server's
// Handle, signed with the client's JWS encoders.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bexor/acme/jws.h"
#include "bexor/acme/openssl.h"
#include "modules/orvakpki/acmeserver/protocol.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakpki::acmeserver::testing {

namespace acme = bexor::acme;

constexpr std::string_view kBase = "https://ca.test/acme";
constexpr std::string_view kDir = "https://ca.test/acme/local";

inline std::shared_ptr<EVP_PKEY> NewKey() { return acme::ShareKey(EVP_EC_gen("P-256")); }

inline std::string DER(X509_REQ* req) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_REQ(req, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

inline json::Value Body(const ACMEResponse& r) {
  auto v = json::ParseAll(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  if (!v) return {};
  json::Value out = std::move(*v);
  out.Detach();
  return out;
}

inline std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m ? m->AsString() : std::string();
}

class TestClient {
 public:
  ACMEResponse Get(std::string path, std::string method = "GET") {
    return Send(ACMERequest{.method = std::move(method), .path = std::move(path), .base = base, .content_type = {},
                            .body = {}, .client = {}});
  }
  std::string Nonce() { return Get("local/new-nonce", "HEAD").Header("Replay-Nonce"); }

  // A signed POST to `url` (under kDir); an empty kid sends the key's JWK.
  ACMEResponse Post(const std::string& rel, const acme::JWSPayload& payload, const std::shared_ptr<EVP_PKEY>& key,
                    const std::string& kid, std::string nonce = {}) {
    if (nonce.empty()) nonce = Nonce();
    const std::string url = Dir() + "/" + rel;
    auto body = acme::jwsEncodeJSON(payload, key.get(), kid, nonce, url);
    EXPECT_TRUE(body.has_value());
    return Raw("local/" + rel, *body);
  }
  ACMEResponse Raw(std::string path, std::string body, std::string content_type = "application/jose+json") {
    return Send(ACMERequest{.method = "POST", .path = std::move(path), .base = base,
                            .content_type = std::move(content_type), .body = std::move(body), .client = {}});
  }
  ACMEResponse Send(const ACMERequest& req) { return send ? send(req) : server->Handle(req); }
  std::string Dir() const { return base + "/local"; }

  // A new account: its key and URL.
  std::pair<std::shared_ptr<EVP_PKEY>, std::string> Account() {
    auto key = NewKey();
    ACMEResponse r = Post("new-account", json::RawMessage{R"({"termsOfServiceAgreed":true})"}, key, "");
    EXPECT_EQ(r.status, 201) << r.body;
    return {key, r.Header("Location")};
  }

  ACMEResponse Order(const std::pair<std::shared_ptr<EVP_PKEY>, std::string>& acct, const std::string& ids_json) {
    return Post("new-order", json::RawMessage{R"({"identifiers":)" + ids_json + "}"}, acct.first, acct.second);
  }

  std::string Rel(const std::string& url) { return url.substr(Dir().size() + 1); }

  // Answers every challenge of the order's authorizations through `type`.
  void Validate(const std::pair<std::shared_ptr<EVP_PKEY>, std::string>& acct, const json::Value& order,
                const std::string& type, std::optional<acme::Problem> outcome = std::nullopt) {
    for (const json::Value& az : order.Find("authorizations")->array()) {
      json::Value authz = Body(Post(Rel(az.AsString()), nullptr, acct.first, acct.second));
      for (const json::Value& ch : authz.Find("challenges")->array()) {
        if (Str(ch, "type") != type) continue;
        ACMEResponse r = Post(Rel(Str(ch, "url")), json::RawMessage{"{}"}, acct.first, acct.second);
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(r.validate.has_value());
        EXPECT_EQ(Str(Body(r), "status"), "processing");
        const auto thumb = acme::jwkThumbprint(acct.first.get());
        EXPECT_EQ(r.validate->key_authorization, Str(ch, "token") + "." + *thumb);
        ASSERT_FALSE(server->CompleteValidation(*r.validate, outcome));
      }
    }
  }

  Server* server = nullptr;
  // Where requests go and the links they are made with; unset sends them
  // straight to `server`.
  std::function<ACMEResponse(const ACMERequest&)> send;
  std::string base = std::string(kBase);
};

}  // namespace orvak::modules::orvakpki::acmeserver::testing
