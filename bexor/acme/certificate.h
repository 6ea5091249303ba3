// A downloaded certificate chain and the renewal information (ARI) a CA
// suggests for it, as the certificate manager stores them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::bexor::acme {

using Time = std::chrono::system_clock::time_point;

// An unset time is the clock's epoch (`Time{}`); it is written as
// "0001-01-01T00:00:00Z" and that text reads back as unset.
inline constexpr std::string_view kUnsetTimeText = "0001-01-01T00:00:00Z";

struct RenewalWindow {
  Time Start{};
  Time End{};

  // Both ends set, and the end more than one whole second after the start.
  bool Valid() const;
  bool operator==(const RenewalWindow&) const = default;
};

struct RenewalInfo {
  RenewalWindow SuggestedWindow;
  std::string ExplanationURL;
  // Our own members (their keys begin with an underscore).
  std::string UniqueIdentifier;   // the ARI identifier it was fetched for
  std::optional<Time> RetryAfter;  // when to ask again
  Time SelectedTime{};             // the chosen renewal time

  // False without a window; otherwise true unless a Retry-After is still
  // ahead of `now`.
  bool NeedsRefresh(Time now) const;
  bool NeedsRefresh() const;  // against the system clock
  bool HasWindow() const;
  bool SameWindow(const RenewalInfo& other) const;

  bool operator==(const RenewalInfo&) const = default;

  void MarshalJSON(json::Writer& w) const;
  // Members other than ours and the response's are ignored: CAs may add
  // their own.
  Error UnmarshalJSON(std::string_view raw);
};

struct Certificate {
  std::string URL;                         // where the chain was fetched from
  std::string ChainPEM;                    // the PEM chain as the CA sent it; not serialised
  std::string CA;                          // the client's directory URL
  std::string Account;                     // the account URL
  std::optional<acme::RenewalInfo> RenewalInfo;

  bool operator==(const Certificate&) const = default;

  static const json::Record<Certificate>& JsonFields() {
    static const json::Record<Certificate> r{
        json::Field("url", &Certificate::URL),
        json::Field("ca", &Certificate::CA, json::kOmitEmpty),
        json::Field("account", &Certificate::Account, json::kOmitEmpty),
        json::Field("renewal_info", &Certificate::RenewalInfo, json::kOmitEmpty),
    };
    return r;
  }
};

// JSON of the records; decoding of a Certificate ignores unknown members.
Result<std::string> EncodeCertificate(const Certificate& c);
Result<Certificate> DecodeCertificate(std::string_view json);
Result<std::string> EncodeRenewalInfo(const RenewalInfo& ri);
Result<RenewalInfo> DecodeRenewalInfo(std::string_view json);

}  // namespace orvak::bexor::acme
