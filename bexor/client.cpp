#include "bexor/client.h"

#include <chrono>

#include <fmt/format.h>

#include "bexor/driver_internal.h"
#include "bexor/solvers.h"
#include "platform/async/context.h"

namespace orvak::bexor {

namespace {

constexpr int kMaxAttempts = 3;
constexpr std::string_view kAlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";

std::string IdentifierList(const std::vector<acme::Identifier>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += "{" + ids[i].Type + " " + ids[i].Value + "}";
  }
  return out + "]";
}

acme::Time WholeSeconds(acme::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

Error retryableErr(Error err) {
  std::string message = err.message();
  return Error::Wrap(std::move(err), std::move(message), &kRetryableErr);
}

challengeTypes& Client::ranking() const { return Ranking ? *Ranking : processRanking(); }

const acme::Logger* Client::logger() const { return ACME ? ACME->Logger() : nullptr; }

Result<std::vector<acme::Certificate>> Client::ObtainCertificate(const async::Context& ctx,
                                                                 const OrderParameters& params) const {
  if (params.Account.Status != "valid") return Fail(Errorf("account status is not valid: {}", params.Account.Status));
  if (!params.CSR) return Fail(Error::New("missing CSR source"));
  if (params.Identifiers.empty()) return Fail(Error::New("order does not list any identifiers"));

  acme::Order order;
  order.Profile = params.Profile;
  order.Identifiers = params.Identifiers;
  if (params.NotBefore != acme::Time{}) order.NotBefore = acme::JSONTime{WholeSeconds(params.NotBefore)};
  if (params.NotAfter != acme::Time{}) order.NotAfter = acme::JSONTime{WholeSeconds(params.NotAfter)};
  if (params.Replaces) {
    auto ari = ACME->ARIUniqueIdentifier(params.Replaces.get());
    if (!ari) return Fail(Wrapf(ari.error(), "invalid Replaces cert value: {}", ari.error()));
    order.Replaces = *ari;
  }

  const acme::Logger* log = logger();
  failedChallengeMap failed;
  Error last;
  bool solved = false;
  for (int attempt = 1; attempt <= kMaxAttempts && !solved; ++attempt) {
    if (attempt > 1) {
      Error err = Sleep ? Sleep(ctx, std::chrono::seconds(1)) : async::Sleep(ctx, std::chrono::seconds(1));
      if (err) return Fail(err);
    }
    auto created = ACME->NewOrder(ctx, params.Account, order);
    if (!created) {
      const acme::Problem* p = created.error().As<acme::Problem>();
      last = Wrapf(created.error(), "creating new order: {}", created.error());
      if (p && p->Type == kAlreadyReplaced && !order.Replaces.empty()) {
        // The replaced certificate was renewed elsewhere: order without it.
        order.Replaces.clear();
        continue;
      }
      return Fail(last);
    }
    order = std::move(*created);

    Error err = solveChallenges(ctx, failed, params.Account, order);
    if (!err) {
      solved = true;
      break;
    }
    const acme::Problem* p = err.As<acme::Problem>();
    if (!p) return Fail(Wrapf(err, "solving challenges: {} (order={})", err, order.Location));

    std::string what = "solving challenge";
    std::vector<acme::LogField> fields;
    if (const auto* authz = std::any_cast<acme::Authorization>(&p->Resource)) {
      what += ": " + authz->IdentifierValue();
      fields.push_back({"identifier", authz->IdentifierValue()});
    }
    fields.push_back({"problem", p->LogValue()});
    fields.push_back({"order", order.Location});
    fields.push_back({"attempt", std::to_string(attempt)});
    fields.push_back({"max_attempts", std::to_string(kMaxAttempts)});
    logAt(log, acme::LogLevel::kError, "validating authorization", fields);

    last = Wrapf(err, "{}: {}", what, err);
    if (!last.Is(kRetryableErr)) return Fail(last);
  }
  if (!solved) return Fail(last);

  logAt(log, acme::LogLevel::kInfo, "validations succeeded; finalizing order", {{"order", order.Location}});

  auto csr = params.CSR->CSR(ctx, params.Identifiers);
  if (!csr) return Fail(Wrapf(csr.error(), "getting CSR from source: {}", csr.error()));
  if (!*csr) return Fail(Error::New("source did not provide CSR"));

  if (Error err = validateOrderIdentifiers(order, **csr)) {
    return Fail(Wrapf(err, "validating order identifiers: {}", err));
  }

  auto finalized = ACME->FinalizeOrder(ctx, params.Account, order, (*csr)->Raw);
  if (!finalized) return Fail(Wrapf(finalized.error(), "finalizing order {}: {}", order.Location, finalized.error()));
  order = std::move(*finalized);

  auto chains = ACME->GetCertificateChain(ctx, params.Account, order.Certificate);
  if (!chains) {
    return Fail(Wrapf(chains.error(), "downloading certificate chain from {}: {} (order={})", order.Certificate,
                      chains.error(), order.Location));
  }
  if (!chains->empty()) {
    logAt(log, acme::LogLevel::kInfo, "successfully downloaded available certificate chains",
          {{"count", std::to_string(chains->size())}, {"first_url", chains->front().URL}});
  } else {
    logAt(log, acme::LogLevel::kInfo, "no certificate chains offered by server", {});
  }
  return std::move(*chains);
}

Error validateOrderIdentifiers(const acme::Order& order, const CertificateRequest& csr) {
  auto from_csr = createIdentifiersUsingCSR(csr);
  if (!from_csr) return Wrapf(from_csr.error(), "extracting identifiers from CSR: {}", from_csr.error());
  const auto& ordered = order.Identifiers;
  if (ordered.size() != from_csr->size()) {
    return Errorf(
        "number of identifiers in Order {} ({}) does not match the number of identifiers extracted from CSR {} ({})",
        IdentifierList(ordered), ordered.size(), IdentifierList(*from_csr), from_csr->size());
  }
  size_t matches = 0;
  for (const auto& a : ordered) {
    for (const auto& b : *from_csr) {
      if (a.Type == b.Type && a.Value == b.Value) ++matches;
    }
  }
  if (matches != from_csr->size()) {
    return Errorf("identifiers in Order {} do not match the identifiers extracted from CSR {}", IdentifierList(ordered),
                  IdentifierList(*from_csr));
  }
  return {};
}

}  // namespace orvak::bexor
