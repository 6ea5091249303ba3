/*
 * Runs client authentication from its two inputs, JSON and config text, to the certificates,
 * handshake levels and errors that come out. The ClientAuthTest cases load modules by ID through a
 * context backed by a temporary file storage, then ask the result for its certificates or apply it
 * to a real SSL_CTX. The OrvakfileFormTest cases only parse snippets and compare the encoded JSON,
 * without provisioning, so their values needn't be real certificates unless a file is read.
 * Modules must be registered before either kind can name them, which both fixtures do before their
 * first test.
 */
#include "modules/orvaktls/clientauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/orvak.h"
#include "modules/filestorage/filestorage.h"
#include "modules/orvaktls/certinfo.h"
#include "modules/orvaktls/leafloaders.h"
#include "modules/orvaktls/tls.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/base/base64.h"
#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::HasSubstr;
using tolvane::testing::MakeCert;

// Quotes and escapes the text, so paths and PEM texts with their line breaks can be spliced into
// the raw JSON of the case tables.
std::string JsonString(const std::string& s) { return *json::Marshal(s); }

// Reads the first certificate of the text and ignores what follows; the result is null when there
// is none.
X509Ptr ParsePEM(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so `pem` has to outlive
  // it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}
// The raw form in which a verifier receives a client's certificate.
std::string DER(const std::string& pem) { return CertificateDER(ParsePEM(pem).get()); }
// The form in which the configuration lists a certificate inline.
std::string B64(const std::string& pem) { return Base64Encode(DER(pem)); }

// Answers every connection with the same bytes, then closes it.
class CannedHTTPServer {
 public:
  explicit CannedHTTPServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, so the kernel picks a free one and parallel runs
    // don't collide. getsockname reads the chosen port back for URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, once the socket listens and the port is known. It reads fd_ and
    // response_ without a lock, which works because neither is assigned again afterwards.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The shutdown in the destructor makes a waiting accept fail. The stop_ check covers a
        // connection that slips in just as the server ends: it is closed without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // The request is read but not looked at. Closing a socket with unread data can reset the
        // connection and lose the answer. MSG_NOSIGNAL keeps a client that hangs up early, as one
        // may on an oversized body, from ending the test process with SIGPIPE.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CannedHTTPServer() {
    // The flag is set before the shutdown that wakes the thread, so the thread sees it on waking.
    // The join must come before the members go, since destroying a joinable std::thread terminates
    // the process.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The path only makes the URL look real; the answer is the same for all paths.
  std::string URL(std::string_view path = "/ca.pem") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The length is taken from the body and the connection is announced as closing, which matches
  // what the server does after one answer.
  static std::string Response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ClientAuthTest : ::testing::Test {
  // Runs once, before the first test of this suite. The storage modules are registered too,
  // because one pool case configures `file_system` by name.
  static void SetUpTestSuite() {
    filestorage::Register();
    Register();
  }
  ClientAuthTest() {
    std::filesystem::create_directories(dir);
    // The storage loader and pool source read from here when their JSON names no storage of its
    // own, so what store() writes is what they find.
    cfg->storage_in_use = std::make_shared<tolvane::FileStorage>((dir / "storage").string());
    std::tie(ctx, cancel) = NewContextForConfig(Context(), cfg);
    // Each certificate has its own common name, so a list of subjects shows both which
    // certificates were loaded and in what order.
    a = MakeCert({.cn = "a", .serial = 1});
    b = MakeCert({.cn = "b", .serial = 2});
    c = MakeCert({.cn = "c", .serial = 3});
  }
  ~ClientAuthTest() override {
    // The context is cancelled before the directory is deleted, because its storage lives inside
    // that directory.
    cancel(Error());
    std::filesystem::remove_all(dir);
  }
  // Creates missing parent folders, so names like `folder/2.pem` work, and returns the full path
  // for use in JSON and in expected errors.
  std::string file(const std::string& name, const std::string& text) {
    const auto p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }
  // A failed ASSERT leaves only this helper, not the calling test; the test then goes on and is
  // still marked as failed.
  void store(const std::string& key, const std::string& value) {
    ASSERT_FALSE(cfg->storage_in_use->Store(ctx, key, value));
  }
  Result<std::shared_ptr<Module>> load(const std::string& id, const std::string& raw) {
    return ctx.LoadModuleByID(id, raw);
  }
  // Meant for pool source modules only, since the cast isn't checked. The subjects keep the pool's
  // order.
  std::vector<std::string> poolNames(const std::shared_ptr<Module>& mod) {
    std::vector<std::string> out;
    auto pool = dynamic_cast<CA*>(mod.get())->CertPool();
    for (const X509Ptr& x : pool->Certificates()) out.push_back(DistinguishedName(X509_get_subject_name(x.get())));
    return out;
  }

  // The process ID keeps parallel test processes apart. Tests within one process reuse the name,
  // which works because each destructor removes the directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("clientauth-test-" + std::to_string(::getpid()));
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  Context ctx;
  CancelCauseFunc cancel;
  tolvane::testing::CertPEM a, b, c;
};

// Each loader and pool source, from its JSON through provisioning, with
// the certificates it ends up with or the error it fails with.
TEST_F(ClientAuthTest, LeafLoadersLoadInOrderOrFailWithTheirReason) {
  const std::string two = file("two.pem", a.cert + b.cert);
  // The certificate comes first and is valid, yet the file loader must still refuse the file,
  // because every block has to be a certificate.
  const std::string with_key = file("with_key.pem", a.cert + a.key);
  const std::string empty = file("empty.pem", "just text\n");
  // Written out of name order, so the expected order a, b can only come from sorting by name.
  // `1.PEM` tests the upper-case extension, and `0.crt` would sort first if it weren't skipped.
  file("folder/2.pem", b.cert);
  file("folder/1.PEM", a.cert);
  file("folder/0.crt", c.cert);
  // Two certificates in one file suit the file loader but not the folder loader, which takes one
  // per file.
  file("bad/x.pem", a.cert + b.cert);
  store("leaf/two.pem", a.cert + b.cert);
  // An empty `error` means the case must succeed with the subjects in `want`; otherwise `want`
  // isn't looked at.
  struct Case {
    const char* name;
    std::string loader, json;
    std::vector<std::string> want;  // subjects
    std::string error;
  };
  // The file and storage loaders accept several certificates per entry, while folder and pem
  // accept one and report the rest as trailing data. Indexes in the messages count from 0, so the
  // second pem entry is `cert 1`.
  const Case cases[] = {
      {"file with two", "file", R"({"files":[)" + JsonString(two) + "]}", {"CN=a", "CN=b"}, ""},
      {"storage with two", "storage", R"({"certificates":["leaf/two.pem"]})", {"CN=a", "CN=b"}, ""},
      {"file with a key", "file", R"({"files":[)" + JsonString(with_key) + "]}", {},
       "no CERTIFICATE pem block found in " + with_key},
      {"file without blocks", "file", R"({"files":[)" + JsonString(empty) + "]}", {},
       "no CERTIFICATE pem block found in " + empty},
      {"folder by name, .pem in any case", "folder", R"({"folders":[)" + JsonString((dir / "folder").string()) + "]}",
       {"CN=a", "CN=b"}, ""},
      {"folder, two in one file", "folder", R"({"folders":[)" + JsonString((dir / "bad").string()) + "]}", {},
       (dir / "bad" / "x.pem").string() + ": x509: trailing data"},
      {"folder missing", "folder", R"({"folders":[)" + JsonString((dir / "none").string()) + "]}", {},
       "unable to traverse into path: " + (dir / "none").string()},
      {"pem, two in one entry", "pem", R"({"certificates":[)" + JsonString(a.cert + b.cert) + "]}", {},
       "PEM cert 0: x509: trailing data"},
      {"pem, second not PEM", "pem", R"({"certificates":[)" + JsonString(a.cert) + R"(,"nope"]})", {},
       "PEM leaf certificate loader, cert 1: no CERTIFICATE pem block found in the given pem data"},
      {"storage key missing", "storage", R"({"certificates":["leaf/none.pem"]})", {}, "leaf/none.pem"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto mod = load("tls.leaf_cert_loader." + tc.loader, tc.json);
    // Loading the module must succeed even in the failing cases: these loaders report bad or
    // missing certificates from LoadLeafCertificates, not from provisioning.
    ASSERT_TRUE(mod) << mod.error();
    auto certs = dynamic_cast<LeafCertificateLoader*>(mod->get())->LoadLeafCertificates();
    if (!tc.error.empty()) {
      ASSERT_FALSE(certs);
      // A part of the message is enough, so wrapped library or system texts may vary.
      EXPECT_THAT(certs.error().message(), HasSubstr(tc.error));
      continue;
    }
    ASSERT_TRUE(certs) << certs.error();
    std::vector<std::string> got;
    for (const X509Ptr& x : *certs) got.push_back(DistinguishedName(X509_get_subject_name(x.get())));
    EXPECT_EQ(got, tc.want);
  }
}

TEST_F(ClientAuthTest, PoolSourcesBuildTheirPoolOrFail) {
  const std::string only_key = file("key.pem", a.key);
  // The first certificate is repeated at the end; the pool must hold it once, at its first place.
  const std::string two = file("two.pem", a.cert + b.cert + a.cert);
  store("ca/b.pem", b.cert);
  store("ca/text", "not PEM");
  // Fails because the page holds no certificate, not because of its status: the next server
  // answers 500 with a PEM body and its certificate is accepted.
  CannedHTTPServer not_found(CannedHTTPServer::Response(404, "<html>not found</html>"));
  CannedHTTPServer failing_with_pem(CannedHTTPServer::Response(500, c.cert));
  // One byte above the cap, the smallest body that must be refused. The body isn't PEM either, so
  // the case looks for `too large` to show that the size check was what stopped it.
  CannedHTTPServer huge(CannedHTTPServer::Response(200, std::string(kMaxCAPoolDownload + 1, 'x')));
  struct Case {
    const char* name;
    std::string source, json;
    std::vector<std::string> want;
    std::string error;
  };
  // Unlike the leaf loaders, the file source skips blocks that aren't certificates, so a file with
  // just a key gives an empty pool and no error. Certificate indexes count from 0: the bad third
  // entry is index 2.
  const Case cases[] = {
      {"inline", "inline", R"({"trusted_ca_certs":[")" + B64(a.cert) + R"(",")" + B64(b.cert) + R"("]})",
       {"CN=a", "CN=b"}, ""},
      {"inline, bad third", "inline",
       R"({"trusted_ca_certs":[")" + B64(a.cert) + R"(",")" + B64(b.cert) + R"(","AAAA"]})", {},
       "parsing certificate at index 2: "},
      {"inline, not base64", "inline", R"({"trusted_ca_certs":["a b"]})", {}, "parsing certificate at index 0: "},
      {"file, duplicates once", "file", R"({"pem_files":[)" + JsonString(two) + "]}", {"CN=a", "CN=b"}, ""},
      {"file with only a key", "file", R"({"pem_files":[)" + JsonString(only_key) + "]}", {}, ""},
      {"file missing", "file", R"({"pem_files":[)" + JsonString((dir / "none").string()) + "]}", {},
       "reading " + (dir / "none").string() + ": "},
      {"storage", "storage", R"({"pem_keys":["ca/b.pem"]})", {"CN=b"}, ""},
      {"storage without keys", "storage",
       R"({"storage":{"module":"file_system","root":)" + JsonString((dir / "other").string()) + "}}", {},
       "no PEM keys specified"},
      {"storage, not PEM", "storage", R"({"pem_keys":["ca/text"]})", {}, "failed to add certificate 'ca/text' to pool"},
      {"storage, missing key", "storage", R"({"pem_keys":["ca/none"]})", {}, "error loading cert 'ca/none' from storage: "},
      {"http 500 with PEM", "http", R"({"endpoints":[")" + failing_with_pem.URL() + R"("]})", {"CN=c"}, ""},
      {"http 404 page", "http", R"({"endpoints":[")" + not_found.URL() + R"("]})", {},
       "failed to add certs from URL: " + not_found.URL()},
      {"http, over the size cap", "http", R"({"endpoints":[")" + huge.URL() + R"("]})", {}, "too large"},
      {"http, bad renegotiation", "http",
       R"({"endpoints":[")" + not_found.URL() + R"("],"tls":{"renegotiation":"sometimes"}})", {},
       "invalid TLS renegotiation level: sometimes"},
      {"pki_root without the pki app", "pki_root", R"({"authority":["local"]})", {},
       "pki_root CA pool requires that a PKI app is configured: "},
      {"pki_intermediate without the pki app", "pki_intermediate", R"({"authority":["local"]})", {},
       "pki_intermediate CA pool requires that a PKI app is configured: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto mod = load("tls.ca_pool.source." + tc.source, tc.json);
    if (!tc.error.empty()) {
      // Pool sources fetch and parse their certificates while being provisioned, so a bad source
      // already fails to load, where a leaf loader fails later.
      ASSERT_FALSE(mod);
      EXPECT_THAT(mod.error().message(), HasSubstr(tc.error));
      continue;
    }
    ASSERT_TRUE(mod) << mod.error();
    EXPECT_EQ(poolNames(*mod), tc.want);
  }
}

TEST_F(ClientAuthTest, ClientTLSSettingsAreNoneWhenNothingIsSet) {
  struct Case {
    std::string json;
    bool want_settings;
    std::string server_name;
  };
  // A handshake timeout or the level `never` alone doesn't call for TLS settings of its own, so
  // the result is empty; a server name or the skip switch does.
  const Case cases[] = {
      {"{}", false, ""},
      {R"({"handshake_timeout":"5s","renegotiation":"never"})", false, ""},
      {R"({"server_name":"up.test"})", true, "up.test"},
      {R"({"insecure_skip_verify":true})", true, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    TLSConfig t;
    ASSERT_FALSE(json::Unmarshal(tc.json, t));
    auto got = t.makeTLSClientConfig(ctx);
    // There are two layers to check: the outer result says whether building failed, the optional
    // inside it whether there are settings at all.
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), tc.want_settings);
    if (*got) EXPECT_EQ((*got)->server_name, tc.server_name);
  }
  // A pool source as the trusted roots: its certificates, nothing else.
  TLSConfig t;
  ASSERT_FALSE(json::Unmarshal(R"({"ca":{"provider":"inline","trusted_ca_certs":[")" + B64(a.cert) + R"("]}})", t));
  auto got = t.makeTLSClientConfig(ctx);
  ASSERT_TRUE(got && *got);
  // Both sides are reduced to DER, so differences in PEM line breaks or surrounding text don't
  // matter. DER reads just the first certificate of ca_pem.
  EXPECT_EQ(DER((*got)->ca_pem), DER(a.cert));
}

// The level each configuration selects, and what configuring refuses.
TEST_F(ClientAuthTest, ModesSelectLevelsAndBadSettingsFail) {
  const std::string pem = file("ca.pem", a.cert);
  const std::string with_key = file("with_key.pem", a.cert + a.key);
  // In failing cases `want` is a placeholder, since the loop moves on before comparing levels.
  struct Case {
    const char* name;
    std::string json;
    ClientAuthLevel want;
    std::string error;
  };
  // A configured mode decides the level itself. Without one, verifiers alone only require some
  // certificate, while a CA source, listed CAs or trusted leaf certificates require a verified
  // one.
  const Case cases[] = {
      {"nothing set", "{}", ClientAuthLevel::kNone, ""},
      {"request", R"({"mode":"request"})", ClientAuthLevel::kRequest, ""},
      {"require", R"({"mode":"require"})", ClientAuthLevel::kRequireAny, ""},
      {"verify_if_given", R"({"mode":"verify_if_given"})", ClientAuthLevel::kVerifyIfGiven, ""},
      {"require_and_verify", R"({"mode":"require_and_verify"})", ClientAuthLevel::kRequireAndVerify, ""},
      {"only verifiers", R"({"verifiers":[{"verifier":"leaf"}]})", ClientAuthLevel::kRequireAny, ""},
      {"only leaf certificates", R"({"trusted_leaf_certs":[")" + B64(a.cert) + R"("]})",
       ClientAuthLevel::kRequireAndVerify, ""},
      {"a ca source", R"({"ca":{"provider":"file","pem_files":[)" + JsonString(pem) + "]}}",
       ClientAuthLevel::kRequireAndVerify, ""},
      {"inline and files together", R"({"trusted_ca_certs":[")" + B64(b.cert) + R"("],"trusted_ca_certs_pem_files":[)" +
           JsonString(pem) + "]}",
       ClientAuthLevel::kRequireAndVerify, ""},
      {"ca and inline", R"({"ca":{"provider":"file"},"trusted_ca_certs":[")" + B64(a.cert) + R"("]})",
       ClientAuthLevel::kNone, "conflicting config for client authentication trust CA"},
      {"a file with a key", R"({"trusted_ca_certs_pem_files":[)" + JsonString(with_key) + "]}", ClientAuthLevel::kNone,
       "no CERTIFICATE pem block found in " + with_key},
      {"unknown mode", R"({"mode":"sometimes"})", ClientAuthLevel::kNone, "client auth mode not recognized: sometimes"},
      {"bad leaf", R"({"trusted_leaf_certs":["AAAA"]})", ClientAuthLevel::kNone, "parsing certificate: "},
      {"not a pool source", R"({"ca":{"provider":"nope"}})", ClientAuthLevel::kNone, "tls.ca_pool.source.nope"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the SSL_CTX and so destroyed after it, because the SSL_CTX leads back to
    // this object once configured.
    ClientAuthentication ca;
    ASSERT_FALSE(json::Unmarshal(tc.json, ca));
    // The deleter frees the context even when an ASSERT leaves the test early.
    std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // Provisioning has to come first, as it prepares what ConfigureTLSConfig applies. Some
    // settings are refused in one step and some in the other, so the first error of the two is the
    // one compared.
    Error err = ca.provision(ctx);
    if (!err) err = ca.ConfigureTLSConfig(tls.get());
    if (!tc.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(tc.error));
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(ca.level(), tc.want);
    const int mode = SSL_CTX_get_verify_mode(tls.get());
    // OpenSSL asks the client for a certificate only when SSL_VERIFY_PEER is set, so the bit must
    // be off for kNone alone.
    EXPECT_EQ((mode & SSL_VERIFY_PEER) != 0, tc.want != ClientAuthLevel::kNone);
    // This second flag turns a missing certificate into a failed handshake. It must stay off for
    // kRequest and kVerifyIfGiven, where a client may come without one.
    EXPECT_EQ((mode & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) != 0,
              tc.want == ClientAuthLevel::kRequireAny || tc.want == ClientAuthLevel::kRequireAndVerify);
  }
}

TEST_F(ClientAuthTest, LeafVerifierAcceptsOnlyATrustedLeafByteForByte) {
  // The same key and names as a, another serial: a different certificate.
  auto a_twin = MakeCert({.cn = "a", .serial = 9});
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::string error;  // empty: accepted
  };
  // The leaf is the first raw entry, and nothing after it counts, so junk in second place does no
  // harm while junk in first place is a parse error. An empty list has an error of its own.
  const Case cases[] = {
      {"trusted leaf, anything after it", {DER(a.cert), "junk"}, ""},
      {"another trusted leaf", {DER(b.cert)}, ""},
      {"untrusted", {DER(c.cert)}, "client leaf certificate failed validation"},
      {"same names, other bytes", {DER(a_twin.cert)}, "client leaf certificate failed validation"},
      {"no certificate", {}, "no client certificate provided"},
      {"unparsable", {"junk"}, "can't parse the given certificate: "},
  };
  // The constructor takes parsed certificates directly, so no loaders and no provisioning are
  // needed.
  LeafCertClientAuth v({ParsePEM(a.cert), ParsePEM(b.cert)});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The chains stay empty because the verdict rests on the raw certificates.
    Error err = v.VerifyClientCertificate(tc.raw, {});
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.message(), HasSubstr(tc.error));
    }
  }
  // Without loaders it trusts nothing.
  EXPECT_THAT(LeafCertClientAuth().VerifyClientCertificate({DER(a.cert)}, {}).message(),
              HasSubstr("client leaf certificate failed validation"));
}

TEST_F(ClientAuthTest, LegacyLeafCheckRunsBeforeTheConfiguredVerifiers) {
  ClientAuthentication ca;
  // The list is set directly and goes through the same provisioning as configured values, so the
  // entries have to be base64 DER.
  ca.trusted_leaf_certs = {B64(a.cert)};
  std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_FALSE(ca.provision(ctx));
  ASSERT_FALSE(ca.ConfigureTLSConfig(tls.get()));
  std::vector<std::string> seen;
  struct Recorder : ClientCertificateVerifier {
    // The verify method is const, so the recorder writes through a pointer to the test's vector
    // and not into itself.
    std::vector<std::string>* seen;
    Error VerifyClientCertificate(const std::vector<std::string>& raw,
                                  const std::vector<std::vector<X509Ptr>>&) const override {
      // Keeps the leaf it was given; an empty string would mark a call without certificates.
      seen->push_back(raw.empty() ? "" : raw.front());
      return {};
    }
  };
  auto rec = std::make_shared<Recorder>();
  rec->seen = &seen;
  // Added after provisioning, so it runs as a configured verifier without being registered as a
  // module.
  ca.loadedVerifiers.push_back(rec);
  EXPECT_THAT(ca.verifyPeerCertificate({DER(b.cert)}, {}).message(),
              HasSubstr("client leaf certificate failed validation"));
  // An untrusted leaf must stop the check before the recorder is reached.
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(ca.verifyPeerCertificate({DER(a.cert)}, {}));
  // Exactly one entry: the rejected call left no trace, and the accepted one passed on the
  // client's own bytes.
  EXPECT_EQ(seen, std::vector<std::string>{DER(a.cert)});
  // The SSL_CTX must lead back to this very object and not to a copy, so the object has to stay in
  // place while the context is in use.
  EXPECT_EQ(ClientAuthenticationOf(tls.get()), &ca);
}

TEST(DistinguishedNameTest, OrdersEscapesAndSpellsUnknownAttributes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;  // in certificate order
    std::string want;
  };
  // Repeated organisations are joined with `+`, while of several common names the last one wins. A
  // `#` is escaped only as the first character, which is why it stays bare in ` #x `; spaces are
  // escaped at both ends. Each doubled backslash in these literals is one in the output.
  const Case cases[] = {
      {{{"C", "NL"}, {"O", "Acme"}, {"CN", "alice"}}, "CN=alice,O=Acme,C=NL"},
      // Standard attributes print in their fixed order, whatever the certificate's.
      {{{"CN", "alice"}, {"O", "Acme"}, {"C", "NL"}}, "CN=alice,O=Acme,C=NL"},
      {{{"O", "a"}, {"O", "b"}}, "O=a+O=b"},
      {{{"CN", "first"}, {"CN", "last"}}, "CN=last"},
      {{{"CN", "a,b+c\"d\\e<f>g;h"}}, "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h"},
      {{{"CN", " #x "}}, "CN=\\ #x\\ "},
      {{{"CN", "#x"}}, "CN=\\#x"},
      // An attribute without a short name: its number and DER value, last.
      {{{"emailAddress", "a@b"}, {"CN", "x"}}, "CN=x,1.2.840.113549.1.9.1=#1603614062"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    for (const auto& [type, value] : tc.entries) {
      // An e-mail address is stored as an IA5String, whose DER tag is 16 in hex. The value `a@b`
      // is therefore 16, the length 03 and the bytes 61 40 62, which gives #1603614062.
      const int at = type == "emailAddress" ? V_ASN1_IA5STRING : MBSTRING_UTF8;
      // Position -1 appends the entry and set 0 gives it a relative name of its own, so the name
      // holds the entries in the order of the table.
      ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), type.c_str(), at,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0),
                1);
    }
    EXPECT_EQ(DistinguishedName(name.get()), tc.want);
  }
}

}  // namespace
}  // namespace orvak::modules::orvaktls

namespace orvak::modules::orvaktls {
namespace {

namespace orvakfile = orvakconfig::orvakfile;

// On success `want` must match the whole JSON; with `error` set, it need only appear in the
// message.
struct OrvakfileCase {
  std::string snippet;
  std::string want;  // the JSON, or a part of the error
  bool error = false;
};

// The module that the namespace and the snippet's first word name, parsed.
Result<std::string> ParseModule(std::string_view ns, const std::string& snippet) {
  // The file name given here turns up in messages, as in `at Testfile:1`.
  auto tokens = orvakfile::Tokenize(snippet, "Testfile");
  if (!tokens) return Fail(tokens.error());
  orvakfile::Dispenser d(std::move(*tokens));
  // Puts the cursor on the first word, which is both the end of the module ID and the place where
  // UnmarshalModule starts reading.
  d.Next();
  auto um = orvakfile::UnmarshalModule(d, std::string(ns) + "." + d.Val());
  if (!um) return Fail(um.error());
  // The module is encoded without being provisioned, so values like `AAA` pass although they are
  // no certificates.
  return dynamic_cast<const ModuleJSON*>(um->get())->EncodeModuleJSON();
}

// Being a function of its own, it confines a failed ASSERT to one case: the caller's loop still
// runs the others, and the trace names the snippet.
void Check(const OrvakfileCase& c, const Result<std::string>& got) {
  SCOPED_TRACE(c.snippet);
  if (c.error) {
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

struct OrvakfileFormTest : ::testing::Test {
  // Both suites can run in one process, so registering the modules a second time has to be
  // harmless.
  static void SetUpTestSuite() {
    filestorage::Register();
    Register();
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("clientauth-of-" + std::to_string(::getpid()));
  // Only one test creates the directory; for the others remove_all finds nothing, which isn't an
  // error.
  ~OrvakfileFormTest() override { std::filesystem::remove_all(dir); }
};

TEST_F(OrvakfileFormTest, PoolSourcesAndClientTLSSettings) {
  // The JSON is compared as text, so key order counts: fields come out in a fixed order, not in
  // that of the snippet. In the long http case `server_name` is written first but is printed after
  // `handshake_timeout`.
  const OrvakfileCase cases[] = {
      {"inline {\n trust_der AAA BBB\n trust_der CCC\n}", R"({"trusted_ca_certs":["AAA","BBB","CCC"]})"},
      {"inline extra", "wrong argument count", true},
      {"inline", "no certificates specified, at Testfile:1", true},
      {"inline {\n pem_file x\n}", "unrecognized directive: pem_file", true},
      {"file a.pem {\n pem_file b.pem c.pem\n}", R"({"pem_files":["a.pem","b.pem","c.pem"]})"},
      {"file", "no certificates specified", true},
      {"pki_root local {\n authority other\n}", R"({"authority":["local","other"]})"},
      {"pki_intermediate", "no authorities specified", true},
      {"storage k1 {\n keys k2 k3\n storage file_system /tmp/x\n}",
       R"({"storage":{"module":"file_system","root":"/tmp/x"},"pem_keys":["k1","k2","k3"]})"},
      {"storage {\n storage file_system /a\n storage file_system /b\n}", "storage module already set", true},
      {"storage {\n storage\n}", "wrong argument count", true},
      {"storage", "{}"},
      {"http https://a.test/ca.pem {\n endpoints https://b.test/ca.pem\n tls {\n  server_name b.test\n"
       "  renegotiation once\n  handshake_timeout 5s\n  insecure_skip_verify\n  ca inline {\n   trust_der AAA\n  }\n }\n}",
       R"({"endpoints":["https://a.test/ca.pem","https://b.test/ca.pem"],"tls":{"ca":{"provider":"inline",)"
       R"("trusted_ca_certs":["AAA"]},"insecure_skip_verify":true,"handshake_timeout":5000000000,)"
       R"("server_name":"b.test","renegotiation":"once"}})"},
      {"http {\n endpoints\n}", "wrong argument count", true},
      {"http {\n tls {\n }\n tls {\n }\n}", "tls block already defined", true},
      {"http {\n tls {\n  renegotiation sometimes\n }\n}", "unrecognized renegotiation level: sometimes", true},
      {"http {\n tls {\n  handshake_timeout soon\n }\n}", "bad timeout value 'soon': ", true},
      {"http {\n tls {\n  insecure_skip_verify yes\n }\n}", "wrong argument count", true},
      {"http {\n tls {\n  ca nope\n }\n}", "tls.ca_pool.source.nope", true},
      {"http {\n tls {\n  alpn h2\n }\n}", "unrecognized directive: alpn", true},
  };
  for (const OrvakfileCase& c : cases) Check(c, ParseModule("tls.ca_pool.source", c.snippet));
}

TEST_F(OrvakfileFormTest, LeafLoadersAndTheLeafVerifier) {
  // Loaders take their values from the line alone: a block after `pem x` adds nothing, and a bare
  // `folder` is an empty object, not an error.
  const OrvakfileCase loaders[] = {
      {"file a.pem b.pem", R"({"files":["a.pem","b.pem"]})"},
      {"folder", "{}"},
      {"pem x {\n ignored\n}", R"({"certificates":["x"]})"},
  };
  for (const OrvakfileCase& c : loaders) Check(c, ParseModule("tls.leaf_cert_loader", c.snippet));
  // The one-line form gives one loader, the block form one per line in the order written. The name
  // key takes its alphabetical place among the others, so `files` comes before `loader`.
  const OrvakfileCase verifiers[] = {
      {"leaf file a.pem b.pem", R"({"leaf_certs_loaders":[{"files":["a.pem","b.pem"],"loader":"file"}]})"},
      {"leaf {\n file a.pem\n folder /certs\n}",
       R"({"leaf_certs_loaders":[{"files":["a.pem"],"loader":"file"},{"folders":["/certs"],"loader":"folder"}]})"},
      // One word after the name: nothing is read, block or not.
      {"leaf file {\n folder /certs\n}", "{}"},
      {"leaf nope x", "tls.leaf_cert_loader.nope", true},
  };
  for (const OrvakfileCase& c : verifiers) Check(c, ParseModule("tls.client_auth.verifier", c.snippet));
}

TEST_F(OrvakfileFormTest, ClientAuthBlock) {
  auto a = MakeCert({.cn = "a"});
  // The fixture names the directory but doesn't create it, and the streams below would fail
  // without it.
  std::filesystem::create_directories(dir);
  const std::string pem = (dir / "a.pem").string();
  // Real files are needed here, because the *_file directives read them during parsing. The
  // temporary stream closes at once, so the content is on disk before any case runs.
  std::ofstream(pem) << a.cert;
  const std::string with_key = (dir / "k.pem").string();
  std::ofstream(with_key) << a.cert << a.key;
  const std::string b64 = B64(a.cert);
  const OrvakfileCase cases[] = {
      {"client_auth ignored words {\n mode require_and_verify\n trusted_ca_cert " + b64 + "\n trusted_ca_cert_file " +
           pem + "\n}",
       R"({"ca":{"provider":"inline","trusted_ca_certs":[")" + b64 + R"(",")" + b64 + R"("]},"mode":"require_and_verify"})"},
      {"client_auth {\n trust_pool file " + pem + "\n trusted_leaf_cert " + b64 + "\n trusted_leaf_cert_file " + pem +
           "\n verifier leaf file " + pem + "\n}",
       R"({"ca":{"pem_files":[)" + JsonString(pem) + R"(],"provider":"file"},"trusted_leaf_certs":[")" + b64 +
           R"(",")" + b64 + R"("],"verifiers":[{"leaf_certs_loaders":[{"files":[)" + JsonString(pem) +
           R"(],"loader":"file"}],"verifier":"leaf"}]})"},
      {"client_auth {\n trusted_ca_cert " + b64 + "\n trust_pool file " + pem + "\n}",
       "cannot specify both 'trust_pool' and 'trusted_ca_cert' or 'trusted_ca_cert_file', at Testfile:3", true},
      {"client_auth {\n trust_pool file " + pem + "\n trusted_ca_cert_file " + pem + "\n}",
       "cannot specify both 'trust_pool' and 'trusted_ca_cert' or 'trusted_ca_cert_file'", true},
      {"client_auth {\n mode a b\n}", "wrong argument count", true},
      {"client_auth {\n mode\n}", "wrong argument count", true},
      {"client_auth {\n trusted_ca_cert_file " + with_key + "\n}", "no CERTIFICATE pem block found in " + with_key, true},
      {"client_auth {\n trust_pool nope\n}", "tls.ca_pool.source.nope", true},
      {"client_auth {\n verifier nope\n}", "tls.client_auth.verifier.nope", true},
      {"client_auth {\n require\n}", "unknown subdirective for client_auth: require, at Testfile:2", true},
  };
  for (const OrvakfileCase& c : cases) {
    auto tokens = orvakfile::Tokenize(c.snippet, "Testfile");
    ASSERT_TRUE(tokens);
    orvakfile::Dispenser d(std::move(*tokens));
    // A new object for each case, because parsing appends to its lists and would otherwise carry
    // over values from the case before.
    ClientAuthentication ca;
    Error err = ca.UnmarshalOrvakfile(d);
    // Parse errors and JSON are brought to one result type, so Check can treat this block like the
    // parsed modules.
    Check(c, err ? Result<std::string>(Fail(err)) : json::Marshal(ca));
  }
}

}  // namespace
}  // namespace orvak::modules::orvaktls
