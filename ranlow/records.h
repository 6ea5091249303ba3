// DNS records as DNS providers and their callers exchange them: the generic
// record `RR` with its data in zone-file presentation form, and typed
// records for the common types, each convertible to `RR` and back.
#pragma once

#include <any>
#include <concepts>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/sockets/sockets.h"
#include "platform/net/addr.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "ranlow/svcparams.h"

namespace orvak::ranlow {

class Record;

// The generic record.
struct RR {
  std::string Name;  // relative to the zone; "@" is the apex
  std::chrono::nanoseconds TTL{};
  std::string Type;  // upper case: "TXT"
  std::string Data;  // presentation form

  RR ToRR() const { return *this; }

  // The typed record for `Type` (compared exactly, so "txt" stays generic);
  // the record itself for types without one.
  Result<Record> Parse() const;

  bool operator==(const RR&) const = default;

  static const json::Record<RR>& JsonFields();
};

// Any record, generic or typed: a shared immutable value of any type with
// `RR ToRR() const`, so a provider may pass records of its own types too.
// (The method is ToRR because a member named after the type `RR` would be
// its constructor.)
class Record {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Record> && requires(const T& t) {
      { t.ToRR() } -> std::same_as<RR>;
    })
  Record(T record) : impl_(std::make_shared<const Model<T>>(std::move(record))) {}

  RR ToRR() const { return impl_->ToRR(); }

  // The record as a `T`, or null when it holds another type.
  template <class T>
  const T* As() const {
    auto* m = dynamic_cast<const Model<T>*>(impl_.get());
    return m ? &m->value : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual RR ToRR() const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    RR ToRR() const override { return value.ToRR(); }
    T value;
  };
  std::shared_ptr<const Concept> impl_;
};

// Every typed record ends with `ProviderData`: whatever a provider attaches
// to its own records. No conversion reads or sets it. Every member has an
// initializer, so designated initializers may name only what they set.

// An A or AAAA record; the type follows the address family.
struct Address {
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  std::optional<net::IPAddr> IP{};
  std::any ProviderData{};

  RR ToRR() const;
};

struct CAA {
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  uint8_t Flags = 0;
  std::string Tag{};
  std::string Value{};
  std::any ProviderData{};

  RR ToRR() const;
};

struct CNAME {
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  std::string Target{};
  std::any ProviderData{};

  RR ToRR() const;
};

struct MX {
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  uint16_t Preference = 0;
  std::string Target{};
  std::any ProviderData{};

  RR ToRR() const;
};

struct NS {
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  std::string Target{};
  std::any ProviderData{};

  RR ToRR() const;
};

// The owner name is "_service._transport.name"; `Service` and `Transport`
// are kept without their underscores.
struct SRV {
  std::string Service{};
  std::string Transport{};
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  std::string Target{};
  std::any ProviderData{};

  RR ToRR() const;
};

// An SVCB record, or an HTTPS record for the web schemes. Priority 0 is the
// alias form, which carries no parameters.
struct ServiceBinding {
  std::string Scheme{};
  uint16_t URLSchemePort = 0;  // 0 for none
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  uint16_t Priority = 0;
  std::string Target{};
  SvcParams Params{};
  std::any ProviderData{};

  RR ToRR() const;
};

struct TXT {
  std::string Name{};
  std::chrono::nanoseconds TTL{};
  std::string Text{};
  std::any ProviderData{};

  RR ToRR() const;
};

// The conversions behind RR::Parse, one per typed record. Each checks the
// record's type itself, for callers that reach it directly.
namespace detail {
Result<Address> ToAddress(const RR& rr);
Result<CAA> ToCAA(const RR& rr);
Result<CNAME> ToCNAME(const RR& rr);
Result<MX> ToMX(const RR& rr);
Result<NS> ToNS(const RR& rr);
Result<SRV> ToSRV(const RR& rr);
Result<ServiceBinding> ToServiceBinding(const RR& rr);
Result<TXT> ToTXT(const RR& rr);
}  // namespace detail

}  // namespace orvak::ranlow
