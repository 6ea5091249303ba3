/*
 * Drives the trust store calls against the real command-line tools, inside a temporary root
 * directory that SetUp builds and TearDown deletes. The fixture points ORVAK_TRUST_ROOT at that
 * directory, makes a new root certificate with openssl and seeds the stores with an unrelated one,
 * so a test can see that just the right entry comes and goes. Outcomes are read from outside the
 * library as well, through shell commands run by Sh. Without update-ca-certificates the tests are
 * skipped, while a missing certutil or keytool only drops the NSS or Java checks.
 */
#include "platform/truststore/truststore.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace orvak::truststore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Shell {
  int status;
  std::string output;
};

// Reads the output to its end before pclose, so the child cannot block on a full pipe. The status
// stays -1 when the shell cannot be started, and is -1 too when it ends by a signal, so a caller
// testing for 0 treats both as failure.
Shell Sh(const std::string& cmd) {
  Shell r{-1, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose returns a wait status rather than an exit code, so it has to be unpacked with the
  // macros.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Have(const char* tool) { return Sh(fmt::format("command -v {}", tool)).status == 0; }

// Every store lives below one temporary directory: the system store's
// layout, an NSS database and a Java key store made for the test.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed path is tried too because /usr/sbin is often not on an ordinary user's PATH.
    if (!Have("update-ca-certificates") && !fs::exists("/usr/sbin/update-ca-certificates")) {
      GTEST_SKIP() << "update-ca-certificates is not installed";
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/truststore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("ORVAK_TRUST_ROOT", root_.c_str(), 1);
    cert_ = (root_ / "root.pem").string();
    Shell made = Sh(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Trust-Test-Root "
        "-addext basicConstraints=critical,CA:TRUE -keyout {0}/root.key -out {1}",
        root_.string(), cert_));
    ASSERT_EQ(made.status, 0) << made.output;
    // unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(cert_.c_str(), "rb"), std::fclose);
    ASSERT_TRUE(f);
    x509_.reset(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(x509_);
    // The tests look for this one name in the certificate's file name, the NSS listing and the
    // Java listing.
    nick_ = Nickname(x509_.get());
    // An unrelated root, as a real store holds many: in the system store's
    // distributed certificates and in the Java key store.
    Shell other = Sh(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Other "
        "-keyout {0}/other.key -out {0}/other.pem",
        root_.string()));
    ASSERT_EQ(other.status, 0) << other.output;
    fs::create_directories(root_ / "usr/share/ca-certificates/test");
    fs::create_directories(root_ / "etc");
    fs::copy_file(root_ / "other.pem", root_ / "usr/share/ca-certificates/test/other.crt");
    // Each line of this file enables one certificate by its path below usr/share/ca-certificates,
    // here the file just copied.
    std::ofstream(root_ / "etc/ca-certificates.conf") << "test/other.crt\n";
    if (Have("certutil")) {
      fs::create_directories(root_ / "nssdb");
      // The empty password lets later certutil calls run without a prompt.
      Shell db = Sh(fmt::format("certutil -N -d sql:{}/nssdb --empty-password", root_.string()));
      ASSERT_EQ(db.status, 0) << db.output;
    }
    if (Have("keytool")) {
      fs::create_directories(root_ / "java");
      Shell store = Sh(fmt::format(
          "keytool -importcert -noprompt -alias other -file {0}/other.pem -keystore {0}/java/cacerts "
          "-storepass changeit -storetype pkcs12",
          root_.string()));
      ASSERT_EQ(store.status, 0) << store.output;
    }
  }
  void TearDown() override {
    ::unsetenv("ORVAK_TRUST_ROOT");
    std::error_code ec;
    // root_ is still empty when SetUp skipped or failed before making the directory. The
    // error_code overload keeps a failed removal from throwing out of the teardown.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::string Bundle() const { return (root_ / "etc/ssl/certs/ca-certificates.crt").string(); }
  // The test certificate is self-signed, so verification needs the certificate itself among the
  // trusted ones. A bundle that does not exist also makes openssl fail and gives false.
  bool BundleTrusts() const {
    return Sh(fmt::format("openssl verify -CAfile {} {}", Bundle(), cert_)).status == 0;
  }
  Shell NSSList() const { return Sh(fmt::format("certutil -L -d sql:{}/nssdb", root_.string())); }
  Shell JavaList() const {
    return Sh(fmt::format("keytool -list -keystore {}/java/cacerts -storepass changeit", root_.string()));
  }

  fs::path root_;
  std::string cert_;
  std::unique_ptr<X509, decltype(&X509_free)> x509_{nullptr, X509_free};
  std::string nick_;
};

TEST_F(TrustStoreTest, InstallThenUninstallFileCoversEveryStore) {
  std::vector<Transcript> reports;
  const Options all{.debug = true, .firefox = true, .java = true,
                    .report = [&](const Transcript& t) { reports.push_back(t); }};
  EXPECT_FALSE(IsTrusted(x509_.get()));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the install
  // succeeded.
  ASSERT_FALSE(Install(x509_.get(), {.debug = false, .firefox = true, .java = true}));
  EXPECT_TRUE(reports.empty());
  // The unrelated root keeps its link: only the new certificate is added.
  const fs::path other_link = root_ / "etc/ssl/certs/other.pem";
  ASSERT_TRUE(fs::is_symlink(other_link));
  struct stat before {};
  // lstat describes the link itself, where stat would follow it to the certificate. The inode is
  // compared after an uninstall and a new install, to show that the link was not removed and made
  // again.
  ASSERT_EQ(::lstat(other_link.c_str(), &before), 0);
  ASSERT_FALSE(Uninstall(x509_.get(), {}));
  ASSERT_FALSE(Install(x509_.get(), all));
  struct stat after {};
  ASSERT_EQ(::lstat(other_link.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // One report per operation, with what the tool said.
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_FALSE(reports[0].output.empty());
  EXPECT_EQ(reports[0].output[0].first, "update-ca-certificates");
  // The uninstall just before took the certificate out, so this install has exactly one to add.
  EXPECT_THAT(reports[0].output[0].second, HasSubstr("1 added"));
  EXPECT_TRUE(IsTrusted(x509_.get()));
  EXPECT_TRUE(fs::exists(root_ / "usr/local/share/ca-certificates" / (nick_ + ".crt")));
  EXPECT_TRUE(BundleTrusts());
  if (Have("certutil")) {
    Shell l = NSSList();
    EXPECT_THAT(l.output, HasSubstr(nick_));
    // These are NSS trust flags: a trusted CA for TLS servers, with nothing set for mail or code
    // signing.
    EXPECT_THAT(l.output, HasSubstr("C,,"));
  }
  if (Have("keytool")) {
    EXPECT_THAT(JavaList().output, HasSubstr(nick_));
  }

  // A second install changes nothing and does not fail on the existing
  // entries.
  ASSERT_FALSE(Install(x509_.get(), all));
  EXPECT_TRUE(BundleTrusts());

  // What Debian's hook adds for the linked certificate goes too.
  if (Have("keytool")) {
    // Puts the same certificate in the key store a second time under another alias. That alias
    // contains nick_, so the check after the uninstall covers both entries.
    Shell hooked = Sh(fmt::format("keytool -importcert -noprompt -alias debian:{1}.pem -file {0}/root.pem "
                                  "-keystore {0}/java/cacerts -storepass changeit",
                                  root_.string(), nick_));
    ASSERT_EQ(hooked.status, 0) << hooked.output;
  }
  ASSERT_FALSE(UninstallFile(cert_, all));
  EXPECT_FALSE(IsTrusted(x509_.get()));
  EXPECT_FALSE(fs::exists(root_ / "usr/local/share/ca-certificates" / (nick_ + ".crt")));
  EXPECT_FALSE(BundleTrusts());
  // read_symlink returns the stored target text, so a dangling link to the removed certificate is
  // caught as well.
  for (const auto& entry : fs::directory_iterator(root_ / "etc/ssl/certs")) {
    if (entry.is_symlink()) {
      EXPECT_THAT(fs::read_symlink(entry.path()).string(), Not(HasSubstr(nick_))) << entry.path();
    }
  }
  if (Have("certutil")) {
    EXPECT_THAT(NSSList().output, Not(HasSubstr(nick_)));
  }
  if (Have("keytool")) {
    Shell l = JavaList();
    EXPECT_THAT(l.output, Not(HasSubstr(nick_)));
    EXPECT_THAT(l.output, HasSubstr("other"));  // the rest of the store stays
  }
}

TEST_F(TrustStoreTest, OptionsLimitTheStoresAndUninstallingTheAbsentSucceeds) {
  // Nothing has been installed yet, so this covers removal from stores that lack the certificate.
  EXPECT_FALSE(Uninstall(x509_.get(), {.debug = false, .firefox = true, .java = true}));

  ASSERT_FALSE(Install(x509_.get(), {}));
  EXPECT_TRUE(BundleTrusts());
  if (Have("certutil")) {
    EXPECT_THAT(NSSList().output, Not(HasSubstr(nick_)));
  }
  if (Have("keytool")) {
    EXPECT_THAT(JavaList().output, Not(HasSubstr(nick_)));
  }
  ASSERT_FALSE(Uninstall(x509_.get(), {}));
  EXPECT_FALSE(BundleTrusts());
}

// Covers two different failures: a path that does not exist, and a file that can be read but holds
// no PEM block.
TEST_F(TrustStoreTest, UnreadableFileIsAnError) {
  EXPECT_TRUE(UninstallFile((root_ / "missing.pem").string(), {}));
  std::ofstream(root_ / "junk.pem") << "not a certificate";
  Error err = UninstallFile((root_ / "junk.pem").string(), {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("no PEM certificate"));
}

}  // namespace
}  // namespace orvak::truststore
