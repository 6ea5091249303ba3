// Process-wide defaults of the certificate manager that the command line
// sets once at start-up, before any configuration is loaded.
#pragma once

#include <string>

namespace orvak::tolvane {

// The user-agent text the ACME client and the commercial-CA client put in
// front of their own product token. Empty until set.
std::string UserAgentPrefix();
void SetUserAgentPrefix(std::string prefix);

// The settings each new ACME issuer starts from.
struct ACMEIssuerTemplate {
  bool Agreed = false;  // the CA's terms of service count as accepted
};

ACMEIssuerTemplate DefaultACMEIssuer();
void SetDefaultACMEIssuer(ACMEIssuerTemplate issuer);

}  // namespace orvak::tolvane
