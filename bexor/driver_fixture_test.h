// The driver's test doubles: a CA in memory and recording solvers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bexor/client.h"
#include "bexor/solvers.h"
#include "platform/async/context.h"
#include "platform/async/random.h"

namespace orvak::bexor::testing {

constexpr const char* kConnection = "urn:ietf:params:acme:error:connection";

// Attaches the authorization as the problem's Resource, so code that receives the error can get
// back to the name it concerns. The status is 403 whatever the type.
inline Error ProblemFor(const acme::Authorization& authz, std::string type, std::string detail = "failed") {
  acme::Problem p;
  p.Type = std::move(type);
  p.Status = 403;
  p.Detail = std::move(detail);
  p.Resource = authz;
  return p.AsError();
}

// The token is built from c.URL because url has already been moved from. Distinct URLs therefore
// give distinct tokens, which makes journal entries traceable to one challenge.
inline acme::Challenge Chal(std::string type, std::string url) {
  acme::Challenge c;
  c.Type = std::move(type);
  c.URL = std::move(url);
  c.Status = "pending";
  c.Token = "tok-" + c.URL;
  return c;
}

// Records log entries as "level message".
class RecordingLogger final : public acme::Logger {
 public:
  void Log(acme::LogLevel level, std::string_view message, const std::vector<acme::LogField>&) const override {
    std::lock_guard lk(mu_);
    entries_.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(message));
  }
  bool Has(std::string_view message) const {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
      // Compares only what follows the first space. The level is printed as a number and holds no
      // space, so a message with spaces of its own still matches whole.
      if (e.substr(e.find(' ') + 1) == message) return true;
    }
    return false;
  }

 private:
  // Both are mutable because Log is const; the mutex guards every access to the entries.
  mutable std::mutex mu_;
  mutable std::vector<std::string> entries_;
};

inline acme::Certificate Chain(std::string url) {
  acme::Certificate c;
  c.URL = std::move(url);
  c.ChainPEM = "PEM of " + c.URL;
  return c;
}

// A CA in memory: authorizations by URL, a scripted outcome per poll and per
// new order, and a journal of every call.
class FakeCA final : public Protocol {
 public:
  std::map<std::string, acme::Authorization> authzs;
  std::vector<std::string> order_authz_urls;
  // Per new-order call, in turn: an error to fail with (none: succeed).
  std::vector<std::function<Error()>> new_order_errors;
  // Decides a poll: the final authorization and its error.
  std::function<Polled(const acme::Authorization&, const acme::Challenge& initiated)> poll;
  // The first URL equals the certificate URL that FinalizeOrder hands out; the second stands for
  // an alternate chain.
  std::vector<acme::Certificate> chains = {Chain("https://ca.test/cert/1"), Chain("https://ca.test/cert/1/alt")};
  Error deactivate_err;
  Error ari_err;

  std::vector<std::string> journal;
  // Filled before any scripted error is raised, so refused orders are in here too.
  std::vector<acme::Order> orders_sent;
  std::vector<json::RawMessage> payloads;
  std::string finalized_csr;
  RecordingLogger log;
  int order_count = 0;

  std::string Directory() const override { return "https://ca.test/dir"; }
  const acme::Logger* Logger() const override { return &log; }

  Result<acme::Order> NewOrder(const async::Context&, const acme::Account&, const acme::Order& order) override {
    journal.push_back("new-order");
    orders_sent.push_back(order);
    // Failed calls use up a number as well: if call 0 fails, the next order is located at order/2.
    // Calls beyond the end of new_order_errors succeed, as do empty entries and functions that
    // return no error. The function runs during the call, so it can also change this CA's state
    // first.
    const size_t n = static_cast<size_t>(order_count++);
    if (n < new_order_errors.size() && new_order_errors[n]) {
      if (Error err = new_order_errors[n]()) return Fail(err);
    }
    acme::Order out = order;
    out.Status = "pending";
    out.Location = "https://ca.test/order/" + std::to_string(order_count);
    out.Authorizations = order_authz_urls;
    out.Finalize = out.Location + "/finalize";
    return out;
  }
  Result<acme::Order> FinalizeOrder(const async::Context&, const acme::Account&, const acme::Order& order,
                                    std::string_view csr_der) override {
    journal.push_back("finalize " + order.Finalize);
    finalized_csr = std::string(csr_der);
    acme::Order out = order;
    out.Status = "valid";
    out.Certificate = "https://ca.test/cert/1";
    return out;
  }
  Result<std::vector<acme::Certificate>> GetCertificateChain(const async::Context&, const acme::Account&,
                                                             std::string_view url) override {
    journal.push_back("chain " + std::string(url));
    return chains;
  }
  Result<std::string> ARIUniqueIdentifier(X509* cert) override {
    // The scripted error wins over the null check, so it can be provoked without a certificate.
    if (ari_err) return Fail(ari_err);
    if (!cert) return Fail(Error::New("no certificate"));
    return std::string("aki.serial");
  }
  Result<acme::Authorization> GetAuthorization(const async::Context&, const acme::Account&,
                                               std::string_view url) override {
    journal.push_back("get " + std::string(url));
    auto it = authzs.find(std::string(url));
    if (it == authzs.end()) return Fail(Error::New("no such authorization"));
    // Works on a copy: the stored authorization keeps no Location, and its challenges no
    // identifier or key authorization. These are filled in on each fetch, so a token "tok-x" comes
    // back with the key authorization "tok-x.thumb".
    acme::Authorization a = it->second;
    a.Location = std::string(url);
    for (auto& c : a.Challenges) {
      c.Identifier = a.Identifier;
      c.KeyAuthorization = c.Token + ".thumb";
    }
    return a;
  }
  Result<acme::Challenge> InitiateChallenge(const async::Context&, const acme::Account&, const acme::Challenge& chal) override {
    journal.push_back("initiate " + chal.URL);
    payloads.push_back(chal.Payload);
    // Remembers the last challenge initiated per identifier value, for the poll hook. A later
    // attempt for the same name replaces the earlier one.
    initiated_[chal.Identifier.Value] = chal;
    acme::Challenge out = chal;
    out.Status = "processing";
    return out;
  }
  Polled PollAuthorization(const async::Context&, const acme::Account&, const acme::Authorization& authz) override {
    journal.push_back("poll " + authz.Location);
    // An authorization that is already valid never reaches the hook. Otherwise the hook decides,
    // and gets a default challenge if none was initiated for the name; with no hook the poll
    // succeeds. The outcome is not written back to authzs, so a later fetch still shows the stored
    // status.
    if (authz.Status == "valid") return {authz, Error()};
    if (poll) return poll(authz, initiated_[authz.Identifier.Value]);
    acme::Authorization out = authz;
    out.Status = "valid";
    return {out, Error()};
  }
  Error DeactivateAuthorization(const async::Context&, const acme::Account&, std::string_view url) override {
    journal.push_back("deactivate " + std::string(url));
    // Only the journal shows the deactivation; the stored authorization keeps its status.
    return deactivate_err;
  }

  // An authorization for a DNS name with the given challenge types.
  void AddAuthz(const std::string& name, std::vector<std::string> types, std::string status = "pending",
                bool wildcard = false) {
    acme::Authorization a;
    a.Identifier = {"dns", name};
    a.Status = std::move(status);
    a.Wildcard = wildcard;
    const std::string url = "https://ca.test/authz/" + name;
    for (const auto& t : types) a.Challenges.push_back(Chal(t, url + "/" + t));
    authzs[url] = a;
    order_authz_urls.push_back(url);
  }

 private:
  std::map<std::string, acme::Challenge> initiated_;
};

// Records every call it gets, in one journal shared by all solvers.
class RecordingSolver : public Solver {
 public:
  RecordingSolver(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
  Error Present(const async::Context&, const acme::Challenge& c) override {
    journal_.push_back(name_ + " present " + c.Identifier.Value + " " + c.KeyAuthorization);
    return present_err;
  }
  Error CleanUp(const async::Context&, const acme::Challenge& c) override {
    journal_.push_back(name_ + " cleanup " + c.Identifier.Value + " " + c.Status);
    return cleanup_err;
  }
  Error present_err;
  Error cleanup_err;

 protected:
  std::string name_;
  // A reference, so the journal must outlive the solver.
  std::vector<std::string>& journal_;
};

// Adds the waiting and payload interfaces to the recorder. Their calls land in the same journal,
// so a test can check how they interleave with present and cleanup.
class WaitingPayloadSolver final : public RecordingSolver, public Waiter, public Payloader {
 public:
  using RecordingSolver::RecordingSolver;
  Error Wait(const async::Context&, const acme::Challenge& c) override {
    journal_.push_back(name_ + " wait " + c.Identifier.Value);
    return wait_err;
  }
  Result<json::RawMessage> Payload(const async::Context&, const acme::Challenge& c) override {
    journal_.push_back(name_ + " payload " + c.Identifier.Value);
    return json::RawMessage{R"({"hello":"ca"})"};
  }
  Error wait_err;
};

// A driver over the fake CA with its own ranking (seeded shuffle), solvers
// that share one journal, and waits that only get recorded.
struct Fixture {
  // Order matters here: ca is taken from ca_holder, ranking points at random, and client points at
  // ranking and is destroyed first. The client also holds a callback capturing this, so a fixture
  // must stay where it was built, neither copied nor moved.
  std::shared_ptr<FakeCA> ca_holder = std::make_shared<FakeCA>();
  FakeCA* ca;
  async::SeededRandom random{7};
  challengeTypes ranking{&random};
  std::vector<std::string> solver_journal;
  std::vector<std::chrono::nanoseconds> sleeps;
  Client client;

  Fixture() : ca(ca_holder.get()) {
    client.ACME = ca_holder;
    client.Ranking = &ranking;
    client.Sleep = [this](const async::Context&, std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      return Error();
    };
  }
  // The type serves both as the key in the client's solver map and as the name that starts each
  // journal entry. A second call with the same type replaces the first solver.
  std::shared_ptr<RecordingSolver> AddSolver(const std::string& type) {
    auto s = std::make_shared<RecordingSolver>(type, solver_journal);
    client.ChallengeSolvers[type] = s;
    return s;
  }
  // Prefers the types in the order given: earlier ones get successes.
  void Prefer(const std::vector<std::string>& types) {
    ranking.addUnique(types);
    for (size_t i = 0; i < types.size(); ++i) {
      // Each type gets one failure and fewer successes the later it stands. Three types end up
      // with 3 of 4, 2 of 3 and 1 of 2, so the success rates fall strictly in the order given.
      for (size_t k = 0; k < types.size() - i; ++k) ranking.increment(types[i], true);
      ranking.increment(types[i], false);
    }
  }
  // Identifiers and CSR names come from the same list and so agree. The raw CSR is a plain marker
  // text, not DER; FakeCA copies what it receives to finalized_csr, where a test can compare it.
  OrderParameters Params(std::vector<std::string> names) {
    OrderParameters p;
    p.Account.Status = "valid";
    p.Account.Location = "https://ca.test/acct/1";
    auto csr = std::make_shared<CertificateRequest>();
    csr->Raw = "CSR-DER";
    for (auto& n : names) {
      p.Identifiers.push_back({"dns", n});
      csr->DNSNames.push_back(n);
    }
    p.CSR = std::make_shared<staticCSR>(csr);
    return p;
  }
};

}  // namespace orvak::bexor::testing
