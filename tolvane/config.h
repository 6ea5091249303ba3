// Process-wide defaults of the certificate manager that the command line
// sets once at start-up, before any configuration is loaded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace orvak::tolvane {

// The user-agent text the ACME client and the commercial-CA client put in
// front of their own product token. Empty until set.
std::string UserAgentPrefix();
void SetUserAgentPrefix(std::string prefix);

// The settings each new ACME issuer starts from (DefaultACMEIssuer) are
// declared with the issuer, in tolvane/acmeissuer.h.

class Storage;

// The storage new certificate manager configurations take when their
// template names none. Until the core sets it from a configuration it is a
// file storage at dataDir().
std::shared_ptr<Storage> DefaultStorage();
void SetDefaultStorage(std::shared_ptr<Storage> storage);

}  // namespace orvak::tolvane
