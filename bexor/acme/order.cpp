// Orders, authorizations and challenges.
#include <openssl/sha.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bexor/acme/client.h"
#include "platform/base/base64.h"
#include "platform/http/client.h"

namespace orvak::bexor::acme {

namespace {


std::string SHA256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string ProfilesText(const std::map<std::string, std::string>& profiles) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : profiles) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// Whether polling is over, and how it ended.
std::pair<bool, Error> orderIsFinished(const Order& order) {
  if (order.Status == "valid") return {true, {}};
  if (order.Status == "processing") return {false, {}};
  if (order.Status == "ready") return {true, Errorf("unexpected state: {} - order already finalized", order.Status)};
  if (order.Status == "invalid") {
    if (order.Error) {
      Error cause = order.Error->AsError();
      return {true, Wrapf(cause, "final order is invalid: {}", cause)};
    }
    return {true, Error::New("final order is invalid: the CA gave no reason")};
  }
  if (order.Status == "pending") {
    return {true, Errorf("order pending, authorizations remaining: [{}]", fmt::join(order.Authorizations, " "))};
  }
  return {true, Errorf("unrecognized order status: {}", order.Status)};
}

std::pair<bool, Error> authzIsFinalized(const Authorization& authz) {
  const std::string& s = authz.Status;
  if (s.empty()) return {false, Error::New("status unknown")};
  if (s == "pending") return {false, {}};
  if (s == "valid") return {true, {}};
  if (s == "invalid") {
    Problem p;
    for (const Challenge& c : authz.Challenges) {
      if (c.Error) {
        p = *c.Error;
        break;
      }
    }
    p.Resource = authz;
    Error cause = p.AsError();
    return {true, Wrapf(cause, "authorization failed: {}", cause)};
  }
  if (s == "expired" || s == "revoked" || s == "deactivated") return {true, Errorf("authorization {}", s)};
  return {true, Errorf("server set unrecognized authorization status: {}", s)};
}

Error fillChallengeFields(Authorization& authz, const Account& account) {
  auto thumb = account.Thumbprint();
  if (!thumb) return Errorf("computing account JWK thumbprint: {}", thumb.error());
  for (Challenge& c : authz.Challenges) {
    c.Identifier = authz.Identifier;
    if (c.KeyAuthorization.empty()) c.KeyAuthorization = c.Token + "." + *thumb;
  }
  return {};
}

struct FinalizeRequest {
  std::string CSR;
  static const json::Record<FinalizeRequest>& JsonFields() {
    static const json::Record<FinalizeRequest> r{json::Field("csr", &FinalizeRequest::CSR)};
    return r;
  }
};

struct StatusRequest {
  std::string Status;
  static const json::Record<StatusRequest>& JsonFields() {
    static const json::Record<StatusRequest> r{json::Field("status", &StatusRequest::Status)};
    return r;
  }
};

}  // namespace

// ---- record values ----

std::string Authorization::IdentifierValue() const { return Wildcard ? "*." + Identifier.Value : Identifier.Value; }

std::string Challenge::HTTP01ResourcePath() const { return "/.well-known/acme-challenge/" + Token; }

std::string Challenge::DNS01TXTRecordName() const { return "_acme-challenge." + Identifier.Value; }

std::string Challenge::DNS01KeyAuthorization() const { return Base64URLEncode(SHA256(KeyAuthorization)); }

std::string Challenge::DNSAccount01TXTRecordName(const Account& account) const {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  const std::string digest = SHA256(account.Location).substr(0, 10);
  // 80 bits, 16 symbols of 5 bits.
  std::string label;
  uint64_t buffer = 0;
  int bits = 0;
  for (unsigned char c : digest) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      label += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return fmt::format("_{}._acme-challenge.{}", label, Identifier.Value);
}

Result<std::string> Challenge::MailReply00KeyAuthorization(std::string_view subject) const {
  if (subject.starts_with("ACME: ")) subject.remove_prefix(6);
  auto part1 = Base64URLDecode(subject);
  if (!part1) return Fail(Error::New("failed decoding token-part1: illegal base64url data"));
  auto part2 = Base64URLDecode(Token);
  if (!part2) return Fail(Error::New("failed decoding token-part2: illegal base64url data"));
  const std::string full = Base64URLEncode(*part1 + *part2);
  std::string ka = KeyAuthorization;
  if (!Token.empty()) {
    if (auto pos = ka.find(Token); pos != std::string::npos) ka.replace(pos, Token.size(), full);
  }
  return Base64URLEncode(SHA256(ka));
}

// ---- orders ----

std::pair<Order, Error> Client::NewOrder(const async::Context& ctx, const Account& account, const Order& order) {
  if (auto err = provision(ctx)) return {order, err};
  if (Logger) {
    std::vector<std::string> values;
    for (const Identifier& id : order.Identifiers) values.push_back(id.Value);
    log(LogLevel::kDebug, "creating order",
        {{"account", account.Location}, {"identifiers", *json::Marshal(values)}});
  }
  if (!order.Profile.empty()) {
    if (!dir_.Meta) {
      return {order, Error::New("ACME server does not advertise support for profiles: <nil>")};
    }
    if (!dir_.Meta->Profiles.contains(order.Profile)) {
      return {order, Errorf("unknown profile name '{}'; supported profiles: {}", order.Profile,
                            ProfilesText(dir_.Meta->Profiles))};
    }
  }
  Order copy = order;
  Response resp;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, dir_.NewOrder, JWSPayload(order),
                          Target::JSON(&copy), &resp);
  if (!err) copy.Location = std::string(resp.header.Get("Location"));
  return {copy, err};
}

std::pair<Order, Error> Client::GetOrder(const async::Context& ctx, const Account& account, const Order& order) {
  Order copy = order;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, order.Location, nullptr,
                          Target::JSON(&copy), nullptr);
  return {copy, err};
}

std::pair<Order, Error> Client::FinalizeOrder(const async::Context& ctx, const Account& account, const Order& order,
                                              std::string_view csr_der) {
  if (auto err = provision(ctx)) return {order, err};
  Order copy = order;
  Response resp;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, order.Finalize,
                          JWSPayload(FinalizeRequest{Base64URLEncode(csr_der)}), Target::JSON(&copy), &resp);
  if (err) {
    const Problem* p = err.As<Problem>();
    if (!p || p->Type != kProblemOrderNotReady) return {copy, err};
    copy = order;
  }
  if (std::string_view loc = resp.header.Get("Location"); !loc.empty()) copy.Location = std::string(loc);
  if (auto [done, ferr] = orderIsFinished(copy); done) return {copy, ferr};

  const auto start = now();
  for (;;) {
    if (now() - start >= pollTimeout()) return {copy, Error::New("order took too long")};
    auto [delay, rerr] = retryAfter(&resp, pollInterval());
    if (rerr) return {copy, rerr};
    // A negative wait (a date already past, or a bad clock) waits the usual
    // interval; a huge one no longer than the poll has left.
    if (delay.count() < 0) delay = pollInterval();
    const auto left = pollTimeout() - (now() - start);
    if (delay > left) delay = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (auto werr = wait(ctx, delay)) return {copy, werr};
    resp = Response();
    if (auto perr = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, copy.Location, nullptr,
                                Target::JSON(&copy), &resp)) {
      return {copy, Wrapf(perr, "polling order status: {}", perr)};
    }
    if (std::string_view loc = resp.header.Get("Location"); !loc.empty()) copy.Location = std::string(loc);
    if (auto [done, ferr] = orderIsFinished(copy); done) return {copy, ferr};
  }
}

// ---- authorizations ----

std::pair<Authorization, Error> Client::NewAuthorization(const async::Context& ctx, const Account& account,
                                                         const Identifier& id) {
  if (auto err = provision(ctx)) return {Authorization(), err};
  if (dir_.NewAuthz.empty()) return {Authorization(), Error::New("server does not support newAuthz endpoint")};
  Authorization authz;
  Response resp;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, dir_.NewAuthz, JWSPayload(id),
                          Target::JSON(&authz), &resp);
  if (err) return {authz, err};
  authz.Location = std::string(resp.header.Get("Location"));
  return {authz, fillChallengeFields(authz, account)};
}

std::pair<Authorization, Error> Client::GetAuthorization(const async::Context& ctx, const Account& account,
                                                         std::string_view authz_url) {
  if (auto err = provision(ctx)) return {Authorization(), err};
  Authorization authz;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, authz_url, nullptr, Target::JSON(&authz),
                          nullptr);
  if (err) return {authz, err};
  authz.Location = std::string(authz_url);
  return {authz, fillChallengeFields(authz, account)};
}

std::pair<Authorization, Error> Client::PollAuthorization(const async::Context& ctx, const Account& account,
                                                          const Authorization& in) {
  Authorization authz = in;
  const auto start = now();
  auto delay = pollInterval();
  const auto limit = pollTimeout();
  if (!authz.Status.empty()) {
    if (auto [done, err] = authzIsFinalized(authz); done) return {authz, err};
  }
  for (;;) {
    if (now() - start >= limit) return {authz, Error::New("authorization took too long")};
    auto this_wait = delay;
    const auto left = limit - (now() - start);
    if (this_wait > left) this_wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (auto werr = wait(ctx, this_wait)) return {authz, werr};
    Response resp;
    if (auto err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, authz.Location, nullptr,
                               Target::JSON(&authz), &resp)) {
      return {authz, Wrapf(err, "checking authorization status: {}", err)};
    }
    if (auto [done, err] = authzIsFinalized(authz); done) return {authz, err};
    auto [next, rerr] = retryAfter(&resp, delay);
    if (rerr) return {authz, rerr};
    // A wait already past polls at the usual interval.
    delay = next.count() < 0 ? pollInterval() : next;
  }
}

std::pair<Authorization, Error> Client::DeactivateAuthorization(const async::Context& ctx, const Account& account,
                                                                std::string_view authz_url) {
  if (auto err = provision(ctx)) return {Authorization(), err};
  if (authz_url.empty()) return {Authorization(), Error::New("empty authz url")};
  Authorization authz;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, authz_url,
                          JWSPayload(StatusRequest{"deactivated"}), Target::JSON(&authz), nullptr);
  authz.Location = std::string(authz_url);
  return {authz, err};
}

std::pair<Challenge, Error> Client::InitiateChallenge(const async::Context& ctx, const Account& account,
                                                      const Challenge& challenge) {
  if (auto err = provision(ctx)) return {Challenge(), err};
  Challenge copy = challenge;
  const json::RawMessage payload = challenge.Payload.empty() ? json::RawMessage{"{}"} : challenge.Payload;
  Error err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, challenge.URL, JWSPayload(payload),
                          Target::JSON(&copy), nullptr);
  return {copy, err};
}

}  // namespace orvak::bexor::acme
