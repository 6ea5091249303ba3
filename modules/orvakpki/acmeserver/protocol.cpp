#include "modules/orvakpki/acmeserver/protocol.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/ranges.h>

#include "bexor/acme/jws.h"
#include "bexor/acme/openssl.h"
#include "bexor/csr.h"
#include "core/clock.h"
#include "platform/base/base64.h"
#include "platform/base/split.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakpki::acmeserver {

namespace acme = bexor::acme;

namespace {

// The signer copies the request's subject and name extension whole, so
// anything the order check below does not look at must not be there: a
// subject other than one common name, or names other than DNS and IP
// entries (email and URI entries never match an order and are refused by
// that check).
std::string uncheckedCSRContent(X509_REQ* req) {
  if (X509_NAME* subject = X509_REQ_get_subject_name(req)) {
    const int entries = X509_NAME_entry_count(subject);
    for (int i = 0; i < entries; ++i) {
      const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, i)));
      if (nid != NID_commonName) return "CSR subject may hold only a common name";
    }
    if (entries > 1) return "CSR subject may hold only one common name";
  }
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  if (!exts) return {};
  std::string problem;
  const int at = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  if (at >= 0 && X509v3_get_ext_by_NID(exts, NID_subject_alt_name, at) >= 0) {
    problem = "CSR holds more than one subject alternative name extension";
  } else if (at >= 0) {
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, at)));
    if (!names) {
      problem = "CSR subject alternative names cannot be read";
    } else {
      for (int i = 0; i < sk_GENERAL_NAME_num(names) && problem.empty(); ++i) {
        const int type = sk_GENERAL_NAME_value(names, i)->type;
        if (type != GEN_DNS && type != GEN_IPADD && type != GEN_EMAIL && type != GEN_URI) {
          problem = "CSR holds a subject alternative name of a type that cannot be validated";
        }
      }
      GENERAL_NAMES_free(names);
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ERR_clear_error();
  return problem;
}

constexpr std::string_view kProblemRateLimited = "urn:ietf:params:acme:error:rateLimited";

// Orders and authorizations stay open this long.
constexpr int64_t kPendingLifetimeSeconds = 24 * 3600;
constexpr size_t kMaxIdentifiers = 100;

struct ChallengeRow {
  std::string id, type, status, token, validated;
  std::optional<acme::Problem> error;
  static const json::Record<ChallengeRow>& JsonFields() {
    static const json::Record<ChallengeRow> r{
        json::Field("id", &ChallengeRow::id),
        json::Field("type", &ChallengeRow::type),
        json::Field("status", &ChallengeRow::status),
        json::Field("token", &ChallengeRow::token),
        json::Field("validated", &ChallengeRow::validated, json::kOmitEmpty),
        json::Field("error", &ChallengeRow::error, json::kOmitEmpty),
    };
    return r;
  }
};

struct AuthzRow {
  std::string id, account, status;
  acme::Identifier identifier;
  int64_t expires = 0;
  bool wildcard = false;
  std::vector<ChallengeRow> challenges;
  static const json::Record<AuthzRow>& JsonFields() {
    static const json::Record<AuthzRow> r{
        json::Field("id", &AuthzRow::id),
        json::Field("account", &AuthzRow::account),
        json::Field("status", &AuthzRow::status),
        json::Field("identifier", &AuthzRow::identifier),
        json::Field("expires", &AuthzRow::expires),
        json::Field("wildcard", &AuthzRow::wildcard, json::kOmitEmpty),
        json::Field("challenges", &AuthzRow::challenges),
    };
    return r;
  }
};

struct OrderRow {
  std::string id, account, status, cert;
  int64_t expires = 0;
  std::vector<acme::Identifier> identifiers;
  std::vector<std::string> authzs;
  std::optional<acme::Problem> error;
  static const json::Record<OrderRow>& JsonFields() {
    static const json::Record<OrderRow> r{
        json::Field("id", &OrderRow::id),
        json::Field("account", &OrderRow::account),
        json::Field("status", &OrderRow::status),
        json::Field("cert", &OrderRow::cert, json::kOmitEmpty),
        json::Field("expires", &OrderRow::expires),
        json::Field("identifiers", &OrderRow::identifiers),
        json::Field("authzs", &OrderRow::authzs),
        json::Field("error", &OrderRow::error, json::kOmitEmpty),
    };
    return r;
  }
};

struct AccountRow {
  std::string id, status;
  json::RawMessage key;  // the canonical JWK
  std::vector<std::string> contact;
  static const json::Record<AccountRow>& JsonFields() {
    static const json::Record<AccountRow> r{
        json::Field("id", &AccountRow::id),
        json::Field("status", &AccountRow::status),
        json::Field("key", &AccountRow::key),
        json::Field("contact", &AccountRow::contact, json::kOmitEmpty),
    };
    return r;
  }
};

struct CertRow {
  std::string id, account, order, pem;
  static const json::Record<CertRow>& JsonFields() {
    static const json::Record<CertRow> r{
        json::Field("id", &CertRow::id),
        json::Field("account", &CertRow::account),
        json::Field("order", &CertRow::order),
        json::Field("pem", &CertRow::pem),
    };
    return r;
  }
};

// Payloads.
struct AccountRequest {
  std::vector<std::string> contact;
  bool termsOfServiceAgreed = false;
  bool onlyReturnExisting = false;
  std::string status;
  json::RawMessage externalAccountBinding;
  static const json::Record<AccountRequest>& JsonFields() {
    static const json::Record<AccountRequest> r{
        json::Field("contact", &AccountRequest::contact, json::kOmitEmpty),
        json::Field("termsOfServiceAgreed", &AccountRequest::termsOfServiceAgreed, json::kOmitEmpty),
        json::Field("onlyReturnExisting", &AccountRequest::onlyReturnExisting, json::kOmitEmpty),
        json::Field("status", &AccountRequest::status, json::kOmitEmpty),
        json::Field("externalAccountBinding", &AccountRequest::externalAccountBinding, json::kOmitEmpty),
    };
    return r;
  }
};

struct OrderRequest {
  std::vector<acme::Identifier> identifiers;
  std::string notBefore, notAfter, profile, replaces;
  static const json::Record<OrderRequest>& JsonFields() {
    static const json::Record<OrderRequest> r{
        json::Field("identifiers", &OrderRequest::identifiers),
        json::Field("notBefore", &OrderRequest::notBefore, json::kOmitEmpty),
        json::Field("notAfter", &OrderRequest::notAfter, json::kOmitEmpty),
        json::Field("profile", &OrderRequest::profile, json::kOmitEmpty),
        json::Field("replaces", &OrderRequest::replaces, json::kOmitEmpty),
    };
    return r;
  }
};

struct FinalizeRequest {
  std::string csr;
  static const json::Record<FinalizeRequest>& JsonFields() {
    static const json::Record<FinalizeRequest> r{json::Field("csr", &FinalizeRequest::csr)};
    return r;
  }
};

struct StatusRequest {
  std::string status;
  static const json::Record<StatusRequest>& JsonFields() {
    static const json::Record<StatusRequest> r{json::Field("status", &StatusRequest::status, json::kOmitEmpty)};
    return r;
  }
};

// Payloads may carry members this server has no use for (clients send
// whole resources): those are ignored, as RFC 8555 asks.
template <class T>
Error Decode(std::string_view payload, T& out) {
  return json::Unmarshal(payload, out, json::DecodeOptions{.disallow_unknown_fields = false});
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().wall.time_since_epoch()).count();
}

std::string TimeText(int64_t unix) {
  return FormatRFC3339NanoUTC(std::chrono::system_clock::time_point(std::chrono::seconds(unix)));
}

std::string RandomID() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return Base64URLEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

template <class T>
std::string Encode(const T& v) {
  auto out = json::Marshal(v);
  return out ? *out : std::string("{}");
}

// Sends the value as JSON; the writer takes json::Value trees too.
ACMEResponse JSONResponse(int status, const json::Value& v) {
  ACMEResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = Encode(v);
  return r;
}

json::Value ProblemValue(const acme::Problem& p) {
  json::Value v = json::Value::Object();
  v.Set("type", p.Type);
  if (!p.Detail.empty()) v.Set("detail", p.Detail);
  if (p.Status != 0) v.Set("status", p.Status);
  return v;
}

acme::Problem MakeProblem(std::string_view type, int status, std::string detail) {
  acme::Problem p;
  p.Type = std::string(type);
  p.Status = status;
  p.Detail = std::move(detail);
  return p;
}

// Thrown nowhere: every step returns this to end the request.
struct Refusal {
  acme::Problem problem;
};

using Step = std::optional<Refusal>;

Refusal Refuse(std::string_view type, int status, std::string detail) {
  return Refusal{MakeProblem(type, status, std::move(detail))};
}

bool ValidDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (std::string_view label : SplitAll(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// Whether a name is an address written as one: a dotted quad, or any name
// whose last label is all digits (no top-level domain is, RFC 3696, and
// resolvers read such names as IPv4 addresses: 127.1, 2130706433).
bool LooksLikeIPv4(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The canonical text of an IP address, or empty.
std::string CanonicalIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  return {};
}

// Whose nonces a request's nonce counts with: its IPv4 address, or the /64
// of its IPv6 address (one host's share of addresses); the port is not
// part of it.
std::string NonceHolder(std::string_view peer) {
  std::string host(peer);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    std::memset(buf + 8, 0, 8);
    if (inet_ntop(AF_INET6, buf, out, sizeof out)) return std::string(out) + "/64";
  }
  return host;
}

std::string KeyAuthorization(const std::string& token, const AccountRow& account) {
  auto doc = json::ParseAll(account.key.bytes);
  if (!doc) return {};
  auto key = acme::jwkDecode(*doc);
  if (!key) return {};
  auto thumb = acme::jwkThumbprint(key->get());
  return thumb ? token + "." + *thumb : std::string();
}

}  // namespace

struct ValidationLimiter::State {
  State(size_t a, size_t b) : per_account(a), in_all(b) {}
  std::mutex mu;
  const size_t per_account;
  const size_t in_all;
  size_t running = 0;                          // guarded by mu
  std::map<std::string, size_t> by_account;  // guarded by mu
};

ValidationLimiter::ValidationLimiter(size_t per_account, size_t in_all)
    : state_(std::make_shared<State>(per_account, in_all)) {}

std::shared_ptr<void> ValidationLimiter::Acquire(const std::string& account) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->running >= state_->in_all) return nullptr;
    size_t& mine = state_->by_account[account];
    if (mine >= state_->per_account) return nullptr;
    ++mine;
    ++state_->running;
  }
  // The token points at the state it counts in; its deleter gives the
  // slot back.
  return std::shared_ptr<void>(static_cast<void*>(state_.get()), [st = state_, account](void*) {
    std::lock_guard lock(st->mu);
    --st->running;
    auto it = st->by_account.find(account);
    if (it != st->by_account.end() && --it->second == 0) st->by_account.erase(it);
  });
}

std::string ACMEResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

ACMEResponse ProblemResponse(std::string_view type, int status, std::string detail) {
  ACMEResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/problem+json");
  r.body = Encode(ProblemValue(MakeProblem(type, status, std::move(detail))));
  return r;
}

// One request in progress: what the path named and what the JWS proved.
struct Server::Call {
  const ACMERequest& req;
  std::string dir{};                    // base + "/" + name
  std::vector<std::string> segments{};  // below the provisioner's name
  std::string payload{};
  std::string jwk{};                    // canonical JWK of a request signed with its key
  std::optional<AccountRow> account{};  // of a request signed with a kid
};

ACMEResponse Server::Handle(const ACMERequest& req) {
  Call call{.req = req};
  call.dir = req.base + "/" + options_.name;
  std::vector<std::string> parts;
  for (std::string_view p : SplitAll(req.path, '/')) parts.emplace_back(p);
  ACMEResponse resp;
  if (parts.empty() || parts.front() != options_.name) {
    resp = ProblemResponse(acme::kProblemMalformed, 404, "no ACME provisioner at this path");
  } else {
    call.segments.assign(parts.begin() + 1, parts.end());
    std::lock_guard lock(db_->mu());
    resp = Dispatch(call);
    const std::string nonce = RandomID();
    if (!db_->AddNonce(nonce, NonceHolder(req.client), NowUnix())) resp.headers.emplace_back("Replay-Nonce", nonce);
  }
  resp.headers.emplace_back("Link", "<" + call.dir + "/directory>;rel=\"index\"");
  return resp;
}

ACMEResponse Server::Dispatch(Call& call) {
  const ACMERequest& req = call.req;
  const auto& seg = call.segments;
  const std::string& dir = call.dir;
  const auto url = [&](std::string_view kind, std::string_view id) { return fmt::format("{}/{}/{}", dir, kind, id); };
  auto problem = [](const Refusal& r) {
    ACMEResponse resp = ProblemResponse(r.problem.Type, r.problem.Status, r.problem.Detail);
    return resp;
  };
  auto internal = [](const Error& err) { return ProblemResponse(acme::kProblemServerInternal, 500, err.message()); };

  if (seg.size() == 1 && seg[0] == "directory") {
    if (req.method != "GET" && req.method != "HEAD") return ProblemResponse(acme::kProblemMalformed, 405, "use GET");
    json::Value v = json::Value::Object();
    v.Set("newNonce", dir + "/new-nonce");
    v.Set("newAccount", dir + "/new-account");
    v.Set("newOrder", dir + "/new-order");
    v.Set("meta", json::Value::Object());
    return JSONResponse(200, v);
  }
  if (seg.size() == 1 && seg[0] == "new-nonce") {
    ACMEResponse r;
    r.status = req.method == "GET" ? 204 : 200;
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  if (req.method != "POST") return ProblemResponse(acme::kProblemMalformed, 405, "use POST");

  const bool new_account = seg.size() == 1 && seg[0] == "new-account";
  // The JWS: form, algorithm, key, signature, then nonce and URL.
  const Step verified = [&]() -> Step {
    if (!EqualFoldASCII(TrimSpace(SplitAll(req.content_type, ';').front()), "application/jose+json")) {
      return Refuse(acme::kProblemMalformed, 415, "content type must be application/jose+json");
    }
    auto jws = acme::jwsParse(req.body);
    if (!jws) return Refuse(acme::kProblemMalformed, 400, jws.error().message());
    const json::Value& h = jws->header;
    // No JWS extension is understood here, so a critical one can only be
    // refused; an unencoded payload (b64) is not a form ACME allows.
    if (h.Find("crit") != nullptr) {
      return Refuse(acme::kProblemMalformed, 400, "JWS header names critical extensions, none is supported");
    }
    if (h.Find("b64") != nullptr) return Refuse(acme::kProblemMalformed, 400, "JWS header must not carry b64");
    const json::Value* alg = h.Find("alg");
    if (alg == nullptr || !alg->is_string()) return Refuse(acme::kProblemMalformed, 400, "JWS header has no alg");
    static const std::set<std::string, std::less<>> kAlgs{"RS256", "ES256", "ES384", "ES512"};
    if (!kAlgs.contains(alg->AsString())) {
      return Refuse(acme::kProblemBadSignatureAlgorithm, 400,
                    fmt::format("algorithm {} is not supported", alg->AsString()));
    }
    const json::Value* jwk = h.Find("jwk");
    const json::Value* kid = h.Find("kid");
    if ((jwk == nullptr) == (kid == nullptr)) {
      return Refuse(acme::kProblemMalformed, 400, "JWS header needs exactly one of jwk and kid");
    }
    std::shared_ptr<EVP_PKEY> key;
    if (new_account) {
      if (jwk == nullptr) return Refuse(acme::kProblemMalformed, 400, "new-account requests carry a jwk");
      auto decoded = acme::jwkDecode(*jwk);
      if (!decoded) return Refuse(acme::kProblemBadPublicKey, 400, decoded.error().message());
      key = *decoded;
      auto canonical = acme::jwkEncode(key.get());
      if (!canonical) return Refuse(acme::kProblemBadPublicKey, 400, canonical.error().message());
      call.jwk = *canonical;
    } else {
      if (kid == nullptr || !kid->is_string()) return Refuse(acme::kProblemMalformed, 400, "request needs a kid");
      const std::string prefix = dir + "/account/";
      const std::string& k = kid->AsString();
      std::optional<std::string> row;
      if (k.starts_with(prefix)) {
        auto got = db_->Get(Table::kAccounts, std::string_view(k).substr(prefix.size()));
        if (!got) return Refuse(acme::kProblemServerInternal, 500, got.error().message());
        row = std::move(*got);
      }
      if (!row) return Refuse(acme::kProblemAccountDoesNotExist, 400, "account does not exist");
      AccountRow a;
      if (Error err = json::Unmarshal(*row, a)) return Refuse(acme::kProblemServerInternal, 500, err.message());
      if (a.status != "valid") return Refuse(acme::kProblemUnauthorized, 401, "account is " + a.status);
      auto doc = json::ParseAll(a.key.bytes);
      if (!doc) return Refuse(acme::kProblemServerInternal, 500, "stored account key is unreadable");
      auto decoded = acme::jwkDecode(*doc);
      if (!decoded) return Refuse(acme::kProblemServerInternal, 500, decoded.error().message());
      key = *decoded;
      call.account = std::move(a);
    }
    if (Error err = acme::jwsVerify(alg->AsString(), key.get(), jws->signing_input, jws->signature)) {
      if (err.Is(acme::kUnknownKeyType) || err.message().starts_with("algorithm")) {
        return Refuse(acme::kProblemBadSignatureAlgorithm, 400, err.message());
      }
      return Refuse(acme::kProblemMalformed, 400, "JWS verification error: " + err.message());
    }
    const json::Value* nonce = h.Find("nonce");
    if (nonce == nullptr || !nonce->is_string()) return Refuse(acme::kProblemBadNonce, 400, "JWS has no nonce");
    auto used = db_->UseNonce(nonce->AsString(), NowUnix());
    if (!used) return Refuse(acme::kProblemServerInternal, 500, used.error().message());
    if (!*used) return Refuse(acme::kProblemBadNonce, 400, "nonce is unknown, used or expired");
    const json::Value* u = h.Find("url");
    const std::string want = dir + "/" + fmt::format("{}", fmt::join(seg, "/"));
    if (u == nullptr || !u->is_string() || u->AsString() != want) {
      return Refuse(acme::kProblemUnauthorized, 401, "JWS url does not match the request URL " + want);
    }
    call.payload = std::move(jws->payload);
    return std::nullopt;
  }();
  if (verified) return problem(*verified);
  const bool post_as_get = call.payload.empty();

  auto loadAuthz = [&](std::string_view id, AuthzRow& out) -> Step {
    auto row = db_->Get(Table::kAuthzs, id);
    if (!row) return Refuse(acme::kProblemServerInternal, 500, row.error().message());
    if (!*row) return Refuse(acme::kProblemMalformed, 404, "no such authorization");
    if (Error err = json::Unmarshal(**row, out)) return Refuse(acme::kProblemServerInternal, 500, err.message());
    if (out.account != call.account->id) return Refuse(acme::kProblemUnauthorized, 403, "not this account's");
    if (out.status == "pending" && out.expires < NowUnix()) out.status = "expired";
    return std::nullopt;
  };
  auto authzJSON = [&](const AuthzRow& a) {
    json::Value v = json::Value::Object();
    json::Value id = json::Value::Object();
    id.Set("type", a.identifier.Type);
    id.Set("value", a.identifier.Value);
    v.Set("identifier", std::move(id));
    v.Set("status", a.status);
    v.Set("expires", TimeText(a.expires));
    json::Value chs = json::Value::Array();
    for (const ChallengeRow& c : a.challenges) {
      json::Value cv = json::Value::Object();
      cv.Set("type", c.type);
      cv.Set("url", fmt::format("{}/challenge/{}/{}", dir, a.id, c.id));
      cv.Set("status", c.status);
      cv.Set("token", c.token);
      if (!c.validated.empty()) cv.Set("validated", c.validated);
      if (c.error) cv.Set("error", ProblemValue(*c.error));
      chs.array().push_back(std::move(cv));
    }
    v.Set("challenges", std::move(chs));
    if (a.wildcard) v.Set("wildcard", true);
    return v;
  };
  // Brings a pending order up to date with its authorizations.
  auto loadOrder = [&](std::string_view id, OrderRow& out) -> Step {
    auto row = db_->Get(Table::kOrders, id);
    if (!row) return Refuse(acme::kProblemServerInternal, 500, row.error().message());
    if (!*row) return Refuse(acme::kProblemMalformed, 404, "no such order");
    if (Error err = json::Unmarshal(**row, out)) return Refuse(acme::kProblemServerInternal, 500, err.message());
    if (out.account != call.account->id) return Refuse(acme::kProblemUnauthorized, 403, "not this account's");
    if (out.status != "pending" && out.status != "ready") return std::nullopt;
    // A ready order is checked again too: one of its authorizations may
    // have been deactivated since.
    const std::string was = out.status;
    if (out.expires < NowUnix()) {
      out.status = "invalid";
      out.error = MakeProblem(acme::kProblemMalformed, 400, "order expired");
    } else {
      out.status = "pending";
      bool all_valid = true;
      for (const std::string& aid : out.authzs) {
        AuthzRow a;
        if (Step s = loadAuthz(aid, a)) return s;
        if (a.status != "valid") all_valid = false;
        if (a.status == "invalid" || a.status == "deactivated" || a.status == "expired") {
          out.status = "invalid";
          out.error = MakeProblem(acme::kProblemUnauthorized, 403,
                                  fmt::format("authorization for {} is {}", a.identifier.Value, a.status));
          break;
        }
      }
      if (out.status == "pending" && all_valid) out.status = "ready";
      if (out.status == was) return std::nullopt;
    }
    if (Error err = db_->Put(Table::kOrders, out.id, out.account, Encode(out))) {
      return Refuse(acme::kProblemServerInternal, 500, err.message());
    }
    return std::nullopt;
  };
  auto orderJSON = [&](const OrderRow& o) {
    json::Value v = json::Value::Object();
    v.Set("status", o.status);
    v.Set("expires", TimeText(o.expires));
    json::Value ids = json::Value::Array();
    for (const acme::Identifier& i : o.identifiers) {
      json::Value iv = json::Value::Object();
      iv.Set("type", i.Type);
      iv.Set("value", i.Value);
      ids.array().push_back(std::move(iv));
    }
    v.Set("identifiers", std::move(ids));
    json::Value az = json::Value::Array();
    for (const std::string& a : o.authzs) az.array().push_back(json::Value(url("authz", a)));
    v.Set("authorizations", std::move(az));
    v.Set("finalize", url("order", o.id) + "/finalize");
    if (!o.cert.empty()) v.Set("certificate", url("certificate", o.cert));
    if (o.error) v.Set("error", ProblemValue(*o.error));
    return v;
  };
  auto accountJSON = [&](const AccountRow& a) {
    json::Value v = json::Value::Object();
    v.Set("status", a.status);
    json::Value c = json::Value::Array();
    for (const std::string& s : a.contact) c.array().push_back(json::Value(s));
    v.Set("contact", std::move(c));
    v.Set("orders", url("account", a.id) + "/orders");
    return v;
  };
  auto checkContacts = [&](const std::vector<std::string>& contacts) -> Step {
    for (const std::string& c : contacts) {
      if (!c.starts_with("mailto:") || c.size() == 7 || c.find_first_of(",?\r\n") != std::string::npos) {
        return Refuse(std::string(acme::kProblemNS) + "invalidContact", 400,
                      fmt::format("contact {} is not a mailto: address", c));
      }
    }
    return std::nullopt;
  };

  if (new_account) {
    AccountRequest body;
    if (Error err = Decode(call.payload.empty() ? "{}" : call.payload, body)) {
      return ProblemResponse(acme::kProblemMalformed, 400, "account request: " + err.message());
    }
    auto doc = json::ParseAll(call.jwk);
    auto key = doc ? acme::jwkDecode(*doc) : Result<std::shared_ptr<EVP_PKEY>>(Fail(doc.error()));
    auto thumb = key ? acme::jwkThumbprint(key->get()) : Result<std::string>(Fail(key.error()));
    if (!thumb) return internal(thumb.error());
    auto existing = db_->FindByLookup(Table::kAccounts, *thumb);
    if (!existing) return internal(existing.error());
    if (*existing) {
      auto row = db_->Get(Table::kAccounts, **existing);
      AccountRow a;
      if (!row || !*row || json::Unmarshal(**row, a)) return internal(Errorf("reading account"));
      // A deactivated account stays so: its key neither finds it again nor
      // registers a new one.
      if (a.status != "valid") return ProblemResponse(acme::kProblemUnauthorized, 401, "account is " + a.status);
      ACMEResponse r = JSONResponse(200, accountJSON(a));
      r.headers.emplace_back("Location", url("account", a.id));
      return r;
    }
    if (body.onlyReturnExisting) {
      return ProblemResponse(acme::kProblemAccountDoesNotExist, 400, "no account for this key");
    }
    if (Step s = checkContacts(body.contact)) return problem(*s);
    AccountRow a{.id = RandomID(), .status = "valid", .key = {call.jwk}, .contact = body.contact};
    if (Error err = db_->Put(Table::kAccounts, a.id, *thumb, Encode(a))) return internal(err);
    ACMEResponse r = JSONResponse(201, accountJSON(a));
    r.headers.emplace_back("Location", url("account", a.id));
    return r;
  }

  AccountRow& account = *call.account;
  if (seg.size() >= 2 && seg[0] == "account") {
    if (seg[1] != account.id) return ProblemResponse(acme::kProblemUnauthorized, 403, "not this account");
    if (seg.size() == 3 && seg[2] == "orders") {
      auto ids = db_->ListByLookup(Table::kOrders, account.id);
      if (!ids) return internal(ids.error());
      json::Value list = json::Value::Array();
      for (const std::string& id : *ids) list.array().push_back(json::Value(url("order", id)));
      json::Value v = json::Value::Object();
      v.Set("orders", std::move(list));
      return JSONResponse(200, v);
    }
    if (seg.size() != 2) return ProblemResponse(acme::kProblemMalformed, 404, "no such resource");
    if (!post_as_get) {
      AccountRequest body;
      if (Error err = Decode(call.payload, body)) {
        return ProblemResponse(acme::kProblemMalformed, 400, "account request: " + err.message());
      }
      if (!body.status.empty() && body.status != "deactivated") {
        return ProblemResponse(acme::kProblemMalformed, 400, "an account can only be deactivated");
      }
      if (Step s = checkContacts(body.contact)) return problem(*s);
      if (!body.contact.empty()) account.contact = body.contact;
      if (!body.status.empty()) account.status = body.status;
      auto doc = json::ParseAll(account.key.bytes);
      auto key = doc ? acme::jwkDecode(*doc) : Result<std::shared_ptr<EVP_PKEY>>(Fail(doc.error()));
      auto tp = key ? acme::jwkThumbprint(key->get()) : Result<std::string>(Fail(key.error()));
      if (!tp) return internal(tp.error());
      if (Error err = db_->Put(Table::kAccounts, account.id, *tp, Encode(account))) return internal(err);
    }
    return JSONResponse(200, accountJSON(account));
  }

  if (seg.size() == 1 && seg[0] == "new-order") {
    OrderRequest body;
    if (Error err = Decode(call.payload, body)) {
      return ProblemResponse(acme::kProblemMalformed, 400, "order request: " + err.message());
    }
    if (!body.notBefore.empty() || !body.notAfter.empty()) {
      return ProblemResponse(acme::kProblemMalformed, 400, "notBefore and notAfter are not supported");
    }
    if (body.identifiers.empty() || body.identifiers.size() > kMaxIdentifiers) {
      return ProblemResponse(acme::kProblemMalformed, 400,
                             fmt::format("an order needs 1 to {} identifiers", kMaxIdentifiers));
    }
    std::vector<acme::Identifier> ids;
    for (acme::Identifier id : body.identifiers) {
      bool wildcard = false;
      std::string bare;
      if (id.Type == "dns") {
        id.Value = ToLowerASCII(id.Value);
        bare = id.Value;
        if (bare.starts_with("*.")) {
          wildcard = true;
          bare = bare.substr(2);
        }
        if (!ValidDNSName(bare)) {
          return ProblemResponse(acme::kProblemRejectedIdentifier, 400, fmt::format("invalid DNS name {:?}", id.Value));
        }
        // An address is never a DNS name (RFC 8738): ordered as one it would
        // pass the DNS rules of the policy and bypass its IP ranges.
        if (LooksLikeIPv4(bare)) {
          return ProblemResponse(acme::kProblemRejectedIdentifier, 400,
                                 fmt::format("{:?} is an IP address, not a DNS name; order it as an ip identifier",
                                             id.Value));
        }
      } else if (id.Type == "ip") {
        bare = CanonicalIP(id.Value);
        if (bare.empty()) {
          return ProblemResponse(acme::kProblemMalformed, 400, fmt::format("invalid IP address {:?}", id.Value));
        }
        id.Value = bare;
      } else {
        return ProblemResponse(acme::kProblemUnsupportedIdentifier, 400,
                               fmt::format("identifier type {:?} is not supported", id.Type));
      }
      if (options_.allow && !options_.allow(acme::Identifier{id.Type, bare}, wildcard)) {
        return ProblemResponse(acme::kProblemRejectedIdentifier, 400,
                               fmt::format("policy forbids issuing for {:?}", id.Value));
      }
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    const int64_t now = NowUnix();
    OrderRow order{.id = RandomID(), .account = account.id, .status = "pending", .cert = {},
                   .expires = now + kPendingLifetimeSeconds,
                   .identifiers = ids, .authzs = {}, .error = {}};
    std::vector<AuthzRow> authzs;
    for (const acme::Identifier& id : ids) {
      AuthzRow a{.id = RandomID(), .account = account.id, .status = "pending", .identifier = id,
                 .expires = order.expires, .wildcard = false, .challenges = {}};
      if (id.Value.starts_with("*.")) {
        a.wildcard = true;
        a.identifier.Value = id.Value.substr(2);
      }
      static const std::vector<std::string> kAll{"http-01", "dns-01", "tls-alpn-01"};
      for (const std::string& type : options_.challenges.empty() ? kAll : options_.challenges) {
        // Wildcards prove control of the zone.
        if (a.wildcard && type != "dns-01") continue;
        // Addresses have no zone, and TLS-ALPN-01 would need their
        // reverse name as SNI.
        if (id.Type == "ip" && type != "http-01") continue;
        a.challenges.push_back(ChallengeRow{.id = RandomID(), .type = type, .status = "pending", .token = RandomID(),
                                             .validated = {}, .error = {}});
      }
      if (a.challenges.empty()) {
        return ProblemResponse(acme::kProblemRejectedIdentifier, 400,
                               fmt::format("no offered challenge type can validate {:?}", id.Value));
      }
      order.authzs.push_back(a.id);
      authzs.push_back(std::move(a));
    }
    for (const AuthzRow& a : authzs) {
      if (Error err = db_->Put(Table::kAuthzs, a.id, a.account, Encode(a))) return internal(err);
    }
    if (Error err = db_->Put(Table::kOrders, order.id, order.account, Encode(order))) return internal(err);
    ACMEResponse r = JSONResponse(201, orderJSON(order));
    r.headers.emplace_back("Location", url("order", order.id));
    return r;
  }

  if (seg.size() == 2 && seg[0] == "authz") {
    AuthzRow a;
    if (Step s = loadAuthz(seg[1], a)) return problem(*s);
    if (!post_as_get) {
      StatusRequest body;
      if (Error err = Decode(call.payload, body); err || body.status != "deactivated") {
        return ProblemResponse(acme::kProblemMalformed, 400, "an authorization can only be deactivated");
      }
      if (a.status != "pending" && a.status != "valid") {
        return ProblemResponse(acme::kProblemMalformed, 400, "authorization is " + a.status);
      }
      a.status = "deactivated";
      if (Error err = db_->Put(Table::kAuthzs, a.id, a.account, Encode(a))) return internal(err);
    }
    return JSONResponse(200, authzJSON(a));
  }

  if (seg.size() == 3 && seg[0] == "challenge") {
    AuthzRow a;
    if (Step s = loadAuthz(seg[1], a)) return problem(*s);
    auto it = std::find_if(a.challenges.begin(), a.challenges.end(), [&](const ChallengeRow& c) { return c.id == seg[2]; });
    if (it == a.challenges.end()) return ProblemResponse(acme::kProblemMalformed, 404, "no such challenge");
    ACMEResponse r;
    if (!post_as_get && it->status == "pending") {
      if (a.status != "pending") {
        return ProblemResponse(acme::kProblemMalformed, 400, "authorization is " + a.status);
      }
      std::shared_ptr<void> slot = options_.validations->Acquire(account.id);
      if (!slot) {
        ACMEResponse busy = ProblemResponse(kProblemRateLimited, 429,
                                            "too many challenge validations in progress; try again later");
        busy.headers.emplace_back("Retry-After", std::to_string(kValidationRetryAfterSeconds));
        return busy;
      }
      it->status = "processing";
      if (Error err = db_->Put(Table::kAuthzs, a.id, a.account, Encode(a))) return internal(err);
      r.validate = ValidationJob{.authz_id = a.id,
                                 .challenge_id = it->id,
                                 .type = it->type,
                                 .identifier = a.identifier,
                                 .token = it->token,
                                 .key_authorization = KeyAuthorization(it->token, account),
                                 .slot = std::move(slot)};
    }
    json::Value all = authzJSON(a);
    const size_t index = static_cast<size_t>(it - a.challenges.begin());
    ACMEResponse out = JSONResponse(200, all.Find("challenges")->array()[index]);
    out.validate = std::move(r.validate);
    out.headers.emplace_back("Link", "<" + url("authz", a.id) + ">;rel=\"up\"");
    return out;
  }

  if (seg.size() == 2 && seg[0] == "order") {
    OrderRow o;
    if (Step s = loadOrder(seg[1], o)) return problem(*s);
    return JSONResponse(200, orderJSON(o));
  }

  if (seg.size() == 3 && seg[0] == "order" && seg[2] == "finalize") {
    OrderRow o;
    if (Step s = loadOrder(seg[1], o)) return problem(*s);
    if (o.status != "ready") {
      return ProblemResponse(acme::kProblemOrderNotReady, 403, "order is " + o.status + ", not ready");
    }
    FinalizeRequest body;
    if (Error err = Decode(call.payload, body)) {
      return ProblemResponse(acme::kProblemMalformed, 400, "finalize request: " + err.message());
    }
    auto der = Base64URLDecode(body.csr);
    if (!der || der->empty()) return ProblemResponse(acme::kProblemBadCSR, 400, "csr is not base64url");
    auto csr = bexor::ParseCertificateRequest(*der);
    if (!csr) return ProblemResponse(acme::kProblemBadCSR, 400, csr.error().message());
    acme::EVPKeyPtr pub(X509_REQ_get_pubkey((*csr)->Request.get()));
    if (!pub || X509_REQ_verify((*csr)->Request.get(), pub.get()) != 1) {
      ERR_clear_error();
      return ProblemResponse(acme::kProblemBadCSR, 400, "CSR signature is invalid");
    }
    if (std::string problem = uncheckedCSRContent((*csr)->Request.get()); !problem.empty()) {
      return ProblemResponse(acme::kProblemBadCSR, 400, problem);
    }
    auto want = [&] {
      std::set<std::pair<std::string, std::string>> s;
      for (const acme::Identifier& i : o.identifiers) s.emplace(i.Type, i.Value);
      return s;
    }();
    std::set<std::pair<std::string, std::string>> got;
    for (const std::string& n : (*csr)->DNSNames) got.emplace("dns", ToLowerASCII(n));
    auto csr_ids = bexor::createIdentifiersUsingCSR(**csr);
    if (!csr_ids) return ProblemResponse(acme::kProblemBadCSR, 400, csr_ids.error().message());
    for (const acme::Identifier& i : *csr_ids) {
      if (i.Type == "ip") got.emplace("ip", CanonicalIP(i.Value));
      else if (i.Type != "dns") got.emplace(i.Type, i.Value);
    }
    if (!(*csr)->URIs.empty()) got.emplace("uri", (*csr)->URIs.front());
    // A common name must be one of the names too.
    X509_NAME* subject = X509_REQ_get_subject_name((*csr)->Request.get());
    const int cn_at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (cn_at >= 0) {
      unsigned char* text = nullptr;
      const int len = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn_at)));
      if (len < 0) {
        ERR_clear_error();
        return ProblemResponse(acme::kProblemBadCSR, 400, "CSR common name cannot be read");
      }
      {
        const std::string cn = ToLowerASCII(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(len)));
        OPENSSL_free(text);
        const std::string ip = CanonicalIP(cn);
        if (!want.contains({ip.empty() ? "dns" : "ip", ip.empty() ? cn : ip})) {
          return ProblemResponse(acme::kProblemBadCSR, 400, fmt::format("CSR common name {:?} is not in the order", cn));
        }
      }
    }
    if (got != want) {
      std::vector<std::string> names;
      for (const auto& [t, v] : got) names.push_back(v);
      return ProblemResponse(acme::kProblemBadCSR, 400,
                             fmt::format("CSR names [{}] do not match the order's identifiers", fmt::join(names, ", ")));
    }
    if (!options_.sign) return internal(Errorf("no signing authority"));
    auto pem = options_.sign((*csr)->Request.get());
    if (!pem) return internal(pem.error());
    CertRow c{.id = RandomID(), .account = account.id, .order = o.id, .pem = *pem};
    if (Error err = db_->Put(Table::kCerts, c.id, c.account, Encode(c))) return internal(err);
    o.status = "valid";
    o.cert = c.id;
    if (Error err = db_->Put(Table::kOrders, o.id, o.account, Encode(o))) return internal(err);
    ACMEResponse r = JSONResponse(200, orderJSON(o));
    r.headers.emplace_back("Location", url("order", o.id));
    return r;
  }

  if (seg.size() == 2 && seg[0] == "certificate") {
    auto row = db_->Get(Table::kCerts, seg[1]);
    if (!row) return internal(row.error());
    CertRow c;
    if (!*row) return ProblemResponse(acme::kProblemMalformed, 404, "no such certificate");
    if (Error err = json::Unmarshal(**row, c)) return internal(err);
    if (c.account != account.id) return ProblemResponse(acme::kProblemUnauthorized, 403, "not this account's");
    ACMEResponse r;
    r.headers.emplace_back("Content-Type", "application/pem-certificate-chain");
    r.body = c.pem;
    return r;
  }

  return ProblemResponse(acme::kProblemMalformed, 404, "no such resource");
}

Error Server::CompleteValidation(const ValidationJob& job, const std::optional<acme::Problem>& problem) {
  return recordValidation(job, problem, false);
}

Error Server::AbandonValidation(const ValidationJob& job) { return recordValidation(job, std::nullopt, true); }

Error Server::recordValidation(const ValidationJob& job, const std::optional<acme::Problem>& problem, bool abandoned) {
  std::lock_guard lock(db_->mu());
  auto row = db_->Get(Table::kAuthzs, job.authz_id);
  if (!row) return row.error();
  if (!*row) return Errorf("authorization {} is gone", job.authz_id);
  AuthzRow a;
  if (Error err = json::Unmarshal(**row, a)) return err;
  auto it = std::find_if(a.challenges.begin(), a.challenges.end(),
                         [&](const ChallengeRow& c) { return c.id == job.challenge_id; });
  if (it == a.challenges.end() || it->status != "processing") return {};
  if (abandoned) {
    it->status = "pending";
  } else if (problem) {
    it->status = "invalid";
    it->error = *problem;
    a.status = "invalid";
  } else {
    it->status = "valid";
    it->validated = FormatRFC3339NanoUTC(Now().wall);
    if (a.status == "pending") a.status = "valid";
  }
  return db_->Put(Table::kAuthzs, a.id, a.account, Encode(a));
}

}  // namespace orvak::modules::orvakpki::acmeserver
