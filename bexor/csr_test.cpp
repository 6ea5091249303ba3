/*
 * Builds signing requests with chosen extensions and checks the names, order parameters and errors
 * that come out. Well-formed names come from OpenSSL's own text form, while TLV and OtherName
 * assemble the odd or broken encodings byte by byte. MakeCSR puts either kind into a signed
 * request, and IdsOf takes it through parsing and identifier extraction in one step. Some tests
 * skip the parser and fill a CertificateRequest by hand, to reach the extraction with values that
 * the parser would refuse.
 */
#include "bexor/csr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "bexor/acme/keys_fixture_test.h"
#include "platform/base/base64.h"
#include "platform/async/context.h"

namespace orvak::bexor {
namespace {

using acme::Identifier;
using acme::OpenSSLPtr;

constexpr const char* kSAN = "2.5.29.17";
constexpr const char* kTNAuthList = "1.3.6.1.5.5.7.1.26";

// Lengths below 128 take one byte; longer ones take 0x82 and two bytes, high byte first, so 300
// becomes 82 01 2C. Contents must stay below 65536 bytes, since higher length bits would be
// dropped.
std::string TLV(unsigned char tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  if (contents.size() < 0x80) {
    out += static_cast<char>(contents.size());
  } else {
    out += '\x82';
    out += static_cast<char>(contents.size() >> 8);
    out += static_cast<char>(contents.size() & 0xFF);
  }
  return out.append(contents);
}

// OIDs by their contents octets.
const std::string kPermanentIdOID = "\x2B\x06\x01\x05\x05\x07\x08\x03";
const std::string kHardwareModuleOID = "\x2B\x06\x01\x05\x05\x07\x08\x04";
const std::string kSomeOID = "\x2B\x06\x01\x04\x01\x82\x37\x14\x02\x03";  // a UPN

// The outer 0xA0 stands in place of the SEQUENCE tag, while the inner one is an extra wrapper
// around the value. Both layers are needed for DecodeOtherName to accept the entry.
std::string OtherName(const std::string& oid, const std::string& value) {
  return TLV(0xA0, TLV(0x06, oid) + TLV(0xA0, value));
}

// The value of a subjectAltName made by OpenSSL from its text form.
std::string OpenSSLSAN(const char* text) {
  // No configuration and no context are passed, so the text has to be complete in itself. What is
  // returned is the inner value alone; MakeCSR adds the identifier and the wrapping.
  OpenSSLPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, text));
  EXPECT_TRUE(ext) << text;
  const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(ext.get());
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d));
}

// A CSR signed by OpenSSL with a subject common name and the requested
// extensions in order, each given by OID and DER value.
std::string MakeCSR(const char* cn, const std::vector<std::pair<const char*, std::string>>& exts) {
  // A new key for every call means that two requests with equal arguments still differ in their
  // bytes, so a test has to keep the string it wants to compare with.
  auto key = acme::testing::NewECKey("P-256");
  OpenSSLPtr<X509_REQ> req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // A null common name leaves the subject empty, which the parser must accept too.
  if (cn) X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  STACK_OF(X509_EXTENSION)* stack = sk_X509_EXTENSION_new_null();
  for (const auto& [oid, value] : exts) {
    OpenSSLPtr<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    OpenSSLPtr<ASN1_STRING> data(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size());
    // The new extension holds copies of the identifier and the value, so both may be freed at the
    // end of the round. The extension itself now belongs to the stack.
    sk_X509_EXTENSION_push(stack, X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, data.get()));
  }
  // The request stores its own encoding of the extensions, so the stack can be freed on the next
  // line. Without extensions the call is skipped and the request carries no extension attribute.
  if (!exts.empty()) X509_REQ_add_extensions(req.get(), stack);
  sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
  // Signing comes last because the signature covers the subject, the key and the extensions set
  // above.
  EXPECT_GT(X509_REQ_sign(req.get(), key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509_REQ allocates the buffer itself; it is copied into the string
  // and then released.
  const int len = i2d_X509_REQ(req.get(), &der);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure
// therefore gives an empty list, and the caller's comparison may fail as well.
std::vector<Identifier> IdsOf(const std::string& der) {
  auto csr = ParseCertificateRequest(der);
  EXPECT_TRUE(csr) << csr.error();
  if (!csr) return {};
  auto ids = createIdentifiersUsingCSR(**csr);
  EXPECT_TRUE(ids) << ids.error();
  return ids.value_or(std::vector<Identifier>{});
}

MATCHER_P2(Id, type, value, "") { return arg.Type == type && arg.Value == value; }

// The cases cover grouping by kind, order within a kind, the text form of addresses and the
// handling of otherName entries. Every request also has the common name cn.example, and no
// expected list contains it, so the common name is shown to be ignored throughout.
TEST(CSRIdentifiersTest, ExtractsInOrder) {
  // The assigner behind the text must be accepted, yet the expected identifier is just "device-7".
  const std::string pid = TLV(0x30, TLV(0x0C, "device-7") + TLV(0x06, kSomeOID));
  // With both optional fields left out, this is still valid and has to yield an identifier with an
  // empty value, not be skipped.
  const std::string pid_bare = TLV(0x30, "");
  const std::string hw = TLV(0x30, TLV(0x06, kSomeOID) + TLV(0x04, "SN-0042"));
  // The identifier is the Base64URL form of this whole value, outer SEQUENCE included, not of the
  // number inside.
  const std::string tn = TLV(0x30, TLV(0xA0, TLV(0x16, "1234")));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> exts;
    std::vector<::testing::Matcher<Identifier>> want;
  } cases[] = {
      {"kinds grouped, each in CSR order",
       {{kSAN, OpenSSLSAN("email:e1@example.com,IP:192.0.2.1,DNS:d1.example,URI:https://u.example/,DNS:d2.example")}},
       {Id("dns", "d1.example"), Id("dns", "d2.example"), Id("ip", "192.0.2.1"), Id("email", "e1@example.com")}},
      {"duplicates and case kept, IDNs as written",
       {{kSAN, OpenSSLSAN("DNS:A.Example,DNS:a.example,DNS:A.Example,DNS:xn--bcher-kva.example,DNS:*.w.example")}},
       {Id("dns", "A.Example"), Id("dns", "a.example"), Id("dns", "A.Example"), Id("dns", "xn--bcher-kva.example"),
        Id("dns", "*.w.example")}},
      {"IPv6 compressed",
       {{kSAN, OpenSSLSAN("IP:2001:db8:0:0:0:0:0:1,IP:2001:0db8:0:1:0:0:0:0,IP:::1,IP:2001:db8:0:1:1:1:1:1")}},
       {Id("ip", "2001:db8::1"), Id("ip", "2001:db8:0:1::"), Id("ip", "::1"), Id("ip", "2001:db8:0:1:1:1:1:1")}},
      {"TNAuthList before the subjectAltName is taken",
       {{kTNAuthList, tn}, {kSAN, OpenSSLSAN("DNS:a.example")}},
       {Id("dns", "a.example"), Id("TNAuthList", Base64URLEncode(tn))}},
      {"TNAuthList after the subjectAltName is not",
       {{kSAN, OpenSSLSAN("DNS:a.example")}, {kTNAuthList, tn}},
       {Id("dns", "a.example")}},
      {"TNAuthList alone",
       {{kTNAuthList, tn}},
       {Id("TNAuthList", Base64URLEncode(tn))}},
      {"otherNames: permanent identifier, empty one, hardware module, unknown type",
       {{kSAN, TLV(0x30, OtherName(kPermanentIdOID, pid) + TLV(0x82, "d.example") + OtherName(kPermanentIdOID, pid_bare) +
                             OtherName(kHardwareModuleOID, hw) + OtherName(kSomeOID, TLV(0x0C, "u@x")))}},
       {Id("dns", "d.example"), Id("permanent-identifier", "device-7"), Id("permanent-identifier", ""),
        Id("hardware-module", "SN-0042")}},
      {"otherNames that do not decode are skipped",
       {{kSAN, TLV(0x30, OtherName(kPermanentIdOID, TLV(0x30, TLV(0x04, "not utf8string"))) +
                             OtherName(kPermanentIdOID, TLV(0x30, TLV(0x0C, "\xff\xfe"))) +
                             OtherName(kPermanentIdOID, TLV(0x04, "x")) +
                             OtherName(kHardwareModuleOID, TLV(0x30, TLV(0x06, kSomeOID))) +
                             OtherName(kHardwareModuleOID, TLV(0x30, TLV(0x06, kSomeOID) + TLV(0x04, "s") + TLV(0x05, ""))) +
                             TLV(0xA0, TLV(0x06, kPermanentIdOID) + TLV(0xA0, pid) + TLV(0x05, "")) +
                             TLV(0xA0, TLV(0x06, kPermanentIdOID) + pid) + TLV(0x82, "still.example") +
                             OtherName(kPermanentIdOID, pid))}},
       {Id("dns", "still.example"), Id("permanent-identifier", "device-7")}},
  };
  // In the last case seven otherNames, each broken in a different way, stand before a DNS name and
  // a good permanent identifier. Both of those must come out, so a broken otherName may neither
  // fail the request nor end the walk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(IdsOf(MakeCSR("cn.example", c.exts)), ::testing::ElementsAreArray(c.want));
  }
}

// The same through the openssl command's own CSR writer.
TEST(CSRIdentifiersTest, ReadsCommandMadeCSR) {
  // The process number in the name keeps test runs that overlap on one machine out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("csr_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                          (dir / "k.pem").string() + " -subj /CN=cn.example -addext " +
                          "'subjectAltName=DNS:b.example,IP:2001:db8::5,DNS:a.example,email:x@y.example,URI:urn:a'" +
                          " -outform DER -out " + (dir / "r.der").string() + " 2>/dev/null";
  // Needs the openssl command on the search path. Its error output is thrown away, so a missing or
  // failing command shows up here just as a non-zero status.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "r.der", std::ios::binary);
  std::stringstream der;
  der << in.rdbuf();
  // The request is in memory by now, so the directory and the private key in it are removed before
  // a failed check can matter.
  std::filesystem::remove_all(dir);
  // The address stands between the two DNS names in the command, yet it comes after both here. The
  // DNS names keep their own order, b before a, and are not sorted.
  EXPECT_THAT(IdsOf(der.str()), ::testing::ElementsAre(Id("dns", "b.example"), Id("dns", "a.example"),
                                                       Id("ip", "2001:db8::5"), Id("email", "x@y.example")));
}

TEST(OrderParametersTest, FromCSR) {
  const std::string der = MakeCSR("cn.example", {{kSAN, OpenSSLSAN("DNS:a.example,IP:192.0.2.9")}});
  auto csr = ParseCertificateRequest(der).value();
  // The bytes are kept unchanged, not encoded again from the parsed form.
  EXPECT_EQ(csr->Raw, der);
  acme::Account account;
  account.Location = "https://ca.test/acct/1";
  auto params = OrderParametersFromCSR(account, csr);
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->Account.Location, "https://ca.test/acct/1");
  EXPECT_THAT(params->Identifiers, ::testing::ElementsAre(Id("dns", "a.example"), Id("ip", "192.0.2.9")));
  EXPECT_EQ(params->Profile, "");
  EXPECT_EQ(params->NotBefore, std::chrono::system_clock::time_point{});
  EXPECT_EQ(params->NotAfter, std::chrono::system_clock::time_point{});
  EXPECT_EQ(params->Replaces, nullptr);
  ASSERT_NE(params->CSR, nullptr);
  // The CSR source ignores the identifiers it is asked for.
  for (const auto& ids : {std::vector<Identifier>{}, std::vector<Identifier>{{"dns", "other.example"}}}) {
    // Asks once with no identifiers and once with a name that the request does not contain;
    // neither changes the answer.
    auto got = params->CSR->CSR(async::BackgroundContext(), ids);
    ASSERT_TRUE(got);
    // Compares the pointers: the source hands out the very object it was given, not an equal copy.
    EXPECT_EQ(*got, csr);
  }
}

// All three requests parse without error, as the call to value() requires, so the refusal comes
// from the step that makes the parameters. The account is left empty because that step does not
// check it.
TEST(OrderParametersTest, NoSubjects) {
  struct Case {
    const char* name;
    std::string der;
  } cases[] = {
      {"common name only", MakeCSR("cn.example", {})},
      {"URIs only", MakeCSR("cn.example", {{kSAN, OpenSSLSAN("URI:https://a.example/,URI:urn:x")}})},
      {"no subject at all", MakeCSR(nullptr, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = OrderParametersFromCSR({}, ParseCertificateRequest(c.der).value());
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message(), "no subjects found in CSR");
  }
}

TEST(CSRIdentifiersTest, BadSubjectAltName) {
  // In turn: an OCTET STRING in place of the SEQUENCE, no bytes at all, a length of 5 with two
  // bytes left, a tag without a length, an indefinite length, a length of 1 in the long form, and
  // a multi-byte tag. The literals are split because a hex escape would otherwise swallow the
  // letters a and b that follow it.
  for (const std::string& value :
       {std::string("\x04\x01x", 3), std::string(), TLV(0x30, "\x82\x05" "ab"), TLV(0x30, TLV(0x82, "a") + "\x82"),
        TLV(0x30, "\x82\x80" "a\x00\x00"), TLV(0x30, "\x82\x81\x01" "a"), TLV(0x30, "\x9f\x01\x01" "a")}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    CertificateRequest csr;
    // Set by hand to reach the check inside createIdentifiersUsingCSR, since the parser would
    // refuse the value first.
    csr.Extensions.push_back({kSAN, false, value});
    auto ids = createIdentifiersUsingCSR(csr);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message(), "invalid subject alternative name extension");
    // The parser refuses such a CSR outright.
    auto parsed = ParseCertificateRequest(MakeCSR("cn", {{kSAN, value}}));
    ASSERT_FALSE(parsed);
    // Both ways give the same message; the parser just puts its own prefix in front.
    EXPECT_EQ(parsed.error().message(), "parsing CSR: invalid subject alternative name extension");
  }
  // Bytes after the SEQUENCE are ignored.
  CertificateRequest csr;
  // DNS names are taken from this field and not from the walk over the extension, so a hand-made
  // request has to fill in both.
  csr.DNSNames = {"a.example"};
  csr.Extensions.push_back({kSAN, false, TLV(0x30, TLV(0x82, "a.example")) + "junk"});
  EXPECT_THAT(createIdentifiersUsingCSR(csr).value(), ::testing::ElementsAre(Id("dns", "a.example")));
}

// The octets 0xA0, 0x82, 0x87 and 0x81 must arrive as 32, 2, 7 and 1, in the order of encoding.
// Each entry comes with its tag and length, so it equals the full TLV and not just the contents.
TEST(ForEachSANTest, TagsAndEntries) {
  const std::string other = OtherName(kSomeOID, TLV(0x0C, "u"));
  const std::string value = TLV(0x30, other + TLV(0x82, "d.example") + TLV(0x87, "\xc0\x00\x02\x01") + TLV(0x81, "e@x"));
  std::vector<std::pair<int, std::string>> seen;
  EXPECT_FALSE(forEachSAN(value, [&](int tag, std::string_view entry) {
    seen.emplace_back(tag, entry);
    return Error();
  }));
  EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<int, std::string>(32, other),
                                           std::pair<int, std::string>(2, TLV(0x82, "d.example")),
                                           std::pair<int, std::string>(7, TLV(0x87, "\xc0\x00\x02\x01")),
                                           std::pair<int, std::string>(1, TLV(0x81, "e@x"))));
  // The first callback error ends the walk.
  int calls = 0;
  // The value holds four entries and the callback fails on the first, so a count above one would
  // mean that the walk went on after an error. The error also has to come back unchanged.
  Error err = forEachSAN(value, [&](int, std::string_view) {
    ++calls;
    return Error::New("stop");
  });
  EXPECT_EQ(err.message(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST(CSRParseTest, RefusesMalformed) {
  EXPECT_FALSE(ParseCertificateRequest("not a csr"));
  // The same bytes with a single one added must be refused, which shows that parsing insists on
  // using up the whole input.
  const std::string good = MakeCSR("cn", {});
  EXPECT_FALSE(ParseCertificateRequest(good + "x"));
  // An address of three bytes is neither IPv4 nor IPv6. OpenSSL does not object to it at this
  // level, so the length check in the parser has to.
  EXPECT_FALSE(ParseCertificateRequest(MakeCSR("cn", {{kSAN, TLV(0x30, TLV(0x87, "\x01\x02\x03"))}})));
  // A DNS name with raw UTF-8 is refused; such a name has to arrive in its xn-- form. The literal
  // is split because the c of "cher" would be read as part of the hex escape.
  EXPECT_FALSE(ParseCertificateRequest(MakeCSR("cn", {{kSAN, TLV(0x30, TLV(0x82, "b\xc3\xbc" "cher"))}})));
}

}  // namespace
}  // namespace orvak::bexor
