#include "tolvane/config.h"

#include <mutex>

namespace orvak::tolvane {

namespace {

struct Defaults {
  std::mutex mu;
  std::string user_agent_prefix;
  ACMEIssuerTemplate acme_issuer;
};

Defaults& State() {
  static Defaults d;
  return d;
}

}  // namespace

std::string UserAgentPrefix() {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  return d.user_agent_prefix;
}

void SetUserAgentPrefix(std::string prefix) {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  d.user_agent_prefix = std::move(prefix);
}

ACMEIssuerTemplate DefaultACMEIssuer() {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  return d.acme_issuer;
}

void SetDefaultACMEIssuer(ACMEIssuerTemplate issuer) {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  d.acme_issuer = issuer;
}

}  // namespace orvak::tolvane
