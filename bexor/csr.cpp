/*
 * Turns the DER of a certificate signing request into names sorted by kind, and those into the
 * identifiers and parameters of an order. Parsing lets OpenSSL decode the request, copies its
 * extensions and walks the first subjectAltName for plain names. The identifier step walks that
 * same raw value again for otherName entries, so both steps depend on Extensions keeping the
 * undecoded bytes. A malformed subjectAltName fails either step, while an otherName that does not
 * decode is passed over.
 */
#include "bexor/csr.h"

#include <arpa/inet.h>

#include <openssl/objects.h>

#include "bexor/acme/openssl.h"
#include "bexor/der.h"
#include "platform/base/base64.h"
#include "platform/base/runes.h"

namespace orvak::bexor {

namespace {

constexpr std::string_view kSubjectAltName = "2.5.29.17";
constexpr std::string_view kTNAuthList = "1.3.6.1.5.5.7.1.26";
// The contents octets of the otherName type IDs.
constexpr std::string_view kPermanentIdentifier = "\x2B\x06\x01\x05\x05\x07\x08\x03";
constexpr std::string_view kHardwareModuleName = "\x2B\x06\x01\x05\x05\x07\x08\x04";

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kOID = 0x06;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kUTF8String = 0x0C;
constexpr unsigned char kContext0 = 0xA0;  // constructed [0]

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // A bad byte decodes to the replacement character with length 1. The real U+FFFD takes three
    // bytes in UTF-8, so the length tells a genuine one from an error.
    if (r.c == kReplacementChar && r.len == 1) return false;
    i += r.len;
  }
  return true;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string OIDText(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, /*no_name=*/1);
  // OBJ_obj2txt returns the full length even when the buffer is too small, so 128 or more means
  // the text was cut. The result is then empty, which matches none of the identifiers above.
  return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Needs 4 or 16 bytes: any size other than 4 is read as a 16-byte IPv6 address.
// ParseCertificateRequest refuses other lengths before they get here.
std::string FormatIP(std::string_view raw) {
  char buf[INET6_ADDRSTRLEN];
  const int family = raw.size() == 4 ? AF_INET : AF_INET6;
  return inet_ntop(family, raw.data(), buf, sizeof buf) ? std::string(buf) : std::string();
}

// Both members are views into the entry that was decoded and must not outlive it.
struct OtherName {
  std::string_view type_id;  // the OID's contents octets
  std::string_view value;    // the contents of the explicit [0] wrapper
};

// otherName ::= [0] IMPLICIT SEQUENCE { type-id OID, value [0] EXPLICIT ANY }
std::optional<OtherName> DecodeOtherName(std::string_view entry) {
  // ReadDERElement moves the view past what it read, so a non-empty view afterwards means trailing
  // bytes. Other kinds of entry fail the tag check, which lets the caller pass in every entry
  // unsorted.
  auto outer = ReadDERElement(entry);
  if (!outer || outer->tag != kContext0 || !entry.empty()) return std::nullopt;
  std::string_view in = outer->contents;
  auto oid = ReadDERElement(in);
  if (!oid || oid->tag != kOID) return std::nullopt;
  auto value = ReadDERElement(in);
  if (!value || value->tag != kContext0 || !in.empty()) return std::nullopt;
  return OtherName{oid->contents, value->contents};
}

// PermanentIdentifier ::= SEQUENCE { identifierValue UTF8String OPTIONAL,
//                                    assigner OBJECT IDENTIFIER OPTIONAL }
std::optional<std::string> DecodePermanentIdentifier(std::string_view value) {
  auto seq = ReadDERElement(value);
  if (!seq || seq->tag != kSequence) return std::nullopt;
  std::string_view in = seq->contents;
  std::string out;
  // Both fields are optional, so the next tag decides which one is present. An empty SEQUENCE
  // succeeds with an empty string, which is different from the nullopt of a failed decode.
  if (!in.empty() && static_cast<unsigned char>(in[0]) == kUTF8String) {
    auto text = ReadDERElement(in);
    if (!text || !ValidUTF8(text->contents)) return std::nullopt;
    out = text->contents;
  }
  if (!in.empty()) {
    // The assigner has to be well formed, but it is not part of the result.
    auto assigner = ReadDERElement(in);
    if (!assigner || assigner->tag != kOID) return std::nullopt;
  }
  if (!in.empty()) return std::nullopt;
  return out;
}

// HardwareModuleName ::= SEQUENCE { hwType OID, hwSerialNum OCTET STRING }
std::optional<std::string> DecodeHardwareModuleName(std::string_view value) {
  auto seq = ReadDERElement(value);
  if (!seq || seq->tag != kSequence) return std::nullopt;
  std::string_view in = seq->contents;
  auto type = ReadDERElement(in);
  if (!type || type->tag != kOID) return std::nullopt;
  auto serial = ReadDERElement(in);
  if (!serial || serial->tag != kOctetString || !in.empty()) return std::nullopt;
  return std::string(serial->contents);
}

Error InvalidSAN() { return Error::New("invalid subject alternative name extension"); }

}  // namespace

// Stops at the first malformed entry, but entries before it have already reached the callback by
// then. An empty SEQUENCE succeeds without a single call.
Error forEachSAN(std::string_view ext, const std::function<Error(int tag, std::string_view entry)>& callback) {
  auto seq = ReadDERElement(ext);
  if (!seq || seq->tag != kSequence) return InvalidSAN();
  std::string_view in = seq->contents;
  while (!in.empty()) {
    auto entry = ReadDERElement(in);
    if (!entry) return InvalidSAN();
    // Flipping the top bit turns 0x82 into 2 and 0xA0 into 0x20, which is 32. A tag outside the
    // context class gains the bit, so 0x30 becomes 0xB0 and cannot pass for a plain name.
    if (Error err = callback(entry->tag ^ 0x80, entry->whole)) return err;
  }
  return {};
}

Result<std::shared_ptr<const CertificateRequest>> ParseCertificateRequest(std::string_view der) {
  auto csr = std::make_shared<CertificateRequest>();
  // The bytes are copied first, because decoding runs over the copy and the caller's view need not
  // live on.
  csr->Raw = der;
  const auto* p = reinterpret_cast<const unsigned char*>(csr->Raw.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr->Raw.size()));
  if (req == nullptr) return Fail(acme::OpenSSLError("parsing CSR"));
  // Ownership is taken right after the null check, so the error returns below free the request.
  csr->Request.reset(req, X509_REQ_free);
  // d2i_X509_REQ advances p to the end of what it decoded; stopping short of the buffer's end
  // means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(csr->Raw.data()) + csr->Raw.size()) {
    return Fail(Error::New("parsing CSR: trailing data"));
  }

  // The stack belongs to this function. It is null when the request has no extensions; the count
  // is then -1 and the loop does not run.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    csr->Extensions.push_back({OIDText(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) == 1,
                               std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                           static_cast<size_t>(ASN1_STRING_length(data)))});
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  for (const CSRExtension& ext : csr->Extensions) {
    if (ext.Id != kSubjectAltName) continue;
    Error err = forEachSAN(ext.Value, [&](int tag, std::string_view entry) -> Error {
      std::string_view in = entry;
      // forEachSAN has just read this same entry, so reading it again cannot fail and needs no
      // check.
      const std::string_view contents = ReadDERElement(in)->contents;
      switch (tag) {
        case 1:  // rfc822Name
        case 2:  // dNSName
        case 6:  // uniformResourceIdentifier
          if (!IsASCII(contents)) return Error::New("subject alternative name is not ASCII");
          (tag == 1 ? csr->EmailAddresses : tag == 2 ? csr->DNSNames : csr->URIs).emplace_back(contents);
          break;
        case 7:  // iPAddress
          if (contents.size() != 4 && contents.size() != 16) {
            return Errorf("IP address of length {}", contents.size());
          }
          csr->IPAddresses.emplace_back(contents);
          break;
        // Other kinds are accepted without being stored; otherName entries are picked up later
        // from the raw extension.
        default: break;
      }
      return {};
    });
    if (err) return Fail(Wrapf(err, "parsing CSR: {}", err));
    break;
  }
  return std::shared_ptr<const CertificateRequest>(std::move(csr));
}

Result<std::vector<acme::Identifier>> createIdentifiersUsingCSR(const CertificateRequest& csr) {
  std::vector<acme::Identifier> ids;
  for (const auto& name : csr.DNSNames) ids.push_back({"dns", name});
  for (const auto& ip : csr.IPAddresses) ids.push_back({"ip", FormatIP(ip)});
  for (const auto& email : csr.EmailAddresses) ids.push_back({"email", email});

  for (const CSRExtension& ext : csr.Extensions) {
    if (ext.Id == kTNAuthList) {
      ids.push_back({"TNAuthList", Base64URLEncode(ext.Value)});
      continue;
    }
    if (ext.Id != kSubjectAltName) continue;
    Error err = forEachSAN(ext.Value, [&](int, std::string_view entry) -> Error {
      auto other = DecodeOtherName(entry);
      // Returning no error keeps the walk going, so an entry that is not a usable otherName does
      // not hide those behind it.
      if (!other) return {};
      if (other->type_id == kPermanentIdentifier) {
        if (auto v = DecodePermanentIdentifier(other->value)) ids.push_back({"permanent-identifier", *v});
      } else if (other->type_id == kHardwareModuleName) {
        if (auto v = DecodeHardwareModuleName(other->value)) ids.push_back({"hardware-module", *v});
      }
      return {};
    });
    if (err) return Fail(err);
    // Extensions behind the first subjectAltName are not examined.
    break;
  }
  return ids;
}

Result<OrderParameters> OrderParametersFromCSR(acme::Account account, std::shared_ptr<const CertificateRequest> csr) {
  auto ids = createIdentifiersUsingCSR(*csr);
  if (!ids) return Fail(ids.error());
  // A request with just a common name or URIs ends here, as neither yields an identifier.
  if (ids->empty()) return Fail(Error::New("no subjects found in CSR"));
  OrderParameters params;
  params.Account = std::move(account);
  params.Identifiers = std::move(*ids);
  params.CSR = std::make_shared<staticCSR>(std::move(csr));
  return params;
}

}  // namespace orvak::bexor
