// What the ACME issuer's files share and its tests look at.
#pragma once

#include <string>
#include <vector>

#include "bexor/acme/logger.h"
#include "tolvane/logger.h"

namespace orvak::tolvane {

// The e-mail prompt's agreement, set on DefaultACMEIssuer alone.
void setDefaultACMEIssuerAgreed();

// Forgets the process-wide discovered e-mail.
void resetDiscoveredEmailForTest();

// The issuer's logger as the ACME client's logging interface.
class acmeLogger final : public bexor::acme::Logger {
 public:
  explicit acmeLogger(std::shared_ptr<const tolvane::Logger> l) : l_(std::move(l)) {}
  void Log(bexor::acme::LogLevel level, std::string_view message,
           const std::vector<bexor::acme::LogField>& fields) const override {
    std::vector<LogField> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back({f.key, f.value});
    l_->Log(static_cast<LogLevel>(static_cast<int>(level)), message, out);
  }

 private:
  std::shared_ptr<const tolvane::Logger> l_;
};

}  // namespace orvak::tolvane
