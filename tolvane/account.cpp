// The ACME issuer's accounts: the settled e-mail, where accounts live in
// storage, finding an existing one and making a fresh one.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "bexor/acme/client.h"
#include "bexor/acme/openssl.h"
#include "platform/base/strings.h"
#include "platform/fs/fs.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/acmeissuer_internal.h"
#include "tolvane/keys.h"

namespace orvak::tolvane {

using bexor::acme::Account;

namespace {

// The first non-empty address any issuer settled on, for issuers that have
// none configured.
struct DiscoveredEmail {
  // Guards email. setEmail holds it just to read or write the address, not while it searches
  // storage or waits for the operator.
  std::mutex mu;
  std::string email;
};

// The object is allocated once and not freed, so threads that still use it while the program exits
// find it intact.
DiscoveredEmail& Discovered() {
  static DiscoveredEmail* d = new DiscoveredEmail();
  return *d;
}

// An empty reader stands for standard input: promptUserForEmail then falls back to readStdinLine.
struct PromptInput {
  std::mutex mu;
  std::function<Result<std::string>()> reader;
};

PromptInput& Prompt() {
  static PromptInput* p = new PromptInput();
  return *p;
}

// One line from standard input, line feed included; end of input ends the
// line.
Result<std::string> readStdinLine() {
  std::string line;
  // An int, not a char: EOF has to stay distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
  // fgetc gives EOF both at end of input and on failure; ferror tells them apart. Clearing the
  // flag lets a later prompt try again.
  if (std::ferror(stdin)) {
    std::clearerr(stdin);
    return Fail(Error::New("read error on standard input"));
  }
  // Closed input counts as success with what was read so far, possibly nothing, which the prompt
  // takes as a blank answer.
  return line;
}

// Surrounding white space, such as a final line feed, does not count; a difference inside the PEM
// text, such as other line breaks, makes the keys unequal.
bool samePEM(std::string_view a, std::string_view b) { return TrimSpace(a) == TrimSpace(b); }

std::string lastPathElement(std::string_view key) {
  const size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace

void resetDiscoveredEmailForTest() {
  DiscoveredEmail& d = Discovered();
  std::lock_guard lock(d.mu);
  d.email.clear();
}

std::string getPrimaryContact(const Account& account) {
  if (account.Contact.empty()) return "";
  const std::string& first = account.Contact.front();
  const size_t colon = first.find(':');
  return colon == std::string::npos ? first : first.substr(colon + 1);
}

std::string issuerKey(std::string_view caURL) {
  auto u = http::ParseURL(caURL);
  if (!u) return std::string(caURL);
  std::string key = u->host;
  std::string path = u->path;
  std::replace(path.begin(), path.end(), '/', '-');
  std::replace(path.begin(), path.end(), '\\', '-');
  const size_t first = path.find_first_not_of('-');
  // An empty path and one of slashes alone add nothing, so a bare host and the same host with "/"
  // share one key.
  if (first == std::string::npos) return key;
  // Cuts dashes at both ends and keeps those inside: for "-a-b-" first is 1, the last other
  // character is at 3, and 3 - 1 + 1 = 3 characters leave "a-b".
  path = path.substr(first, path.find_last_not_of('-') - first + 1);
  return key + "-" + path;
}

std::string storageKeyACMECAPrefix(std::string_view issuerKey) {
  return JoinKey({"acme", StorageKeys.Safe(issuerKey)});
}

std::string storageKeyCAPrefix(std::string_view caURL) { return storageKeyACMECAPrefix(issuerKey(caURL)); }

std::string storageKeyUsersPrefix(std::string_view caURL) { return JoinKey({storageKeyCAPrefix(caURL), "users"}); }

namespace {

// The user folder and file name of the account without e-mail.
constexpr std::string_view kNoEmailUser = "default";

}  // namespace

std::string storageKeyUserPrefix(std::string_view caURL, std::string_view email) {
  const std::string e = ToLowerASCII(email.empty() ? kNoEmailUser : email);
  return JoinKey({storageKeyUsersPrefix(caURL), StorageKeys.Safe(e)});
}

std::string emailUsername(std::string_view email) {
  const size_t at = email.find('@');
  if (at == std::string_view::npos) return std::string(email);
  if (at == 0) return std::string(email.substr(1));
  return std::string(email.substr(0, at));
}

std::string storageSafeUserKey(std::string_view caURL, std::string_view email, std::string_view defaultFilename,
                               std::string_view extension) {
  const std::string e = ToLowerASCII(email.empty() ? kNoEmailUser : email);
  std::string filename = emailUsername(e);
  // Reached for the address "@" alone; a missing e-mail has already become "default" and takes
  // that as its file name.
  if (filename.empty()) filename = defaultFilename;
  return JoinKey({storageKeyUserPrefix(caURL, e), StorageKeys.Safe(filename) + std::string(extension)});
}

std::string storageKeyUserReg(std::string_view caURL, std::string_view email) {
  return storageSafeUserKey(caURL, email, "registration", ".json");
}

std::string storageKeyUserPrivateKey(std::string_view caURL, std::string_view email) {
  return storageSafeUserKey(caURL, email, "private", ".key");
}

// Null once the configuration is gone, so callers must check. The returned pointer keeps the
// storage alive for the caller even if the configuration goes away meanwhile.
std::shared_ptr<Storage> ACMEIssuer::storage() const {
  auto cfg = config.lock();
  return cfg ? cfg->Storage : nullptr;
}

// A configured key takes precedence over the e-mail. Without one the result may be a fresh account
// the CA does not know yet, told by its empty Status; newACMEClientWithAccount registers it.
Result<Account> ACMEIssuer::getAccountToUse(const Context& ctx, std::string_view directoryURL) const {
  Result<Account> acct;
  if (!AccountKeyPEM.empty()) {
    logger()->Info("using configured ACME account");
    acct = GetAccount(ctx, AccountKeyPEM);
  } else {
    acct = loadOrCreateAccount(ctx, directoryURL, getEmail());
  }
  if (!acct) return Fail(Wrapf(acct.error(), "getting ACME account: {}", acct.error()));
  return acct;
}

// Tries storage first and asks the CA only when no stored key matches. With a settled e-mail just
// that user's key is compared; without one every stored user is searched.
Result<Account> ACMEIssuer::GetAccount(const Context& ctx, std::string_view privateKeyPEM) const {
  const std::string email = getEmail();
  if (!email.empty()) {
    if (auto s = storage()) {
      auto stored = s->Load(ctx, storageKeyUserPrivateKey(CA, email));
      // An account stored for the same address under another key is not the one asked for, so the
      // key must match before the registration is loaded.
      if (stored && samePEM(*stored, privateKeyPEM)) return loadAccount(ctx, CA, email);
    }
  } else if (auto acct = loadAccountByKey(ctx, privateKeyPEM)) {
    // A failed search, whatever its cause, is not returned; control goes on to the CA lookup
    // below.
    return acct;
  }
  return lookUpAccount(ctx, privateKeyPEM);
}

Result<Account> ACMEIssuer::loadOrCreateAccount(const Context& ctx, std::string_view caURL,
                                                std::string_view email) const {
  auto acct = loadAccount(ctx, caURL, email);
  // Only a missing file leads to a new account. Other storage errors are returned, so a passing
  // read failure does not replace an existing account with a second one.
  if (!acct && acct.error().Is(fs::kNotExist)) {
    // The address (also in the error's file name) stays out of info lines.
    logger()->Info("creating new account because no account for configured email is known to us",
                   {{"ca", std::string(caURL)}});
    logger()->Debug("no stored account for email",
                    {{"email", std::string(email)}, {"ca", std::string(caURL)}, {"error", acct.error().message()}});
    // Nothing is written here; the account reaches storage after the CA has registered it.
    return newAccount(email);
  }
  logger()->Debug("using existing ACME account because key found in storage associated with email",
                  {{"email", std::string(email)}, {"ca", std::string(caURL)}});
  return acct;
}

// An account is whole only with both its files. If either is missing, the storage error is passed
// on unchanged so that loadOrCreateAccount can recognise kNotExist.
Result<Account> ACMEIssuer::loadAccount(const Context& ctx, std::string_view caURL, std::string_view email) const {
  auto s = storage();
  if (!s) return Fail(Error::New("the issuer's configuration is gone"));
  auto reg = s->Load(ctx, storageKeyUserReg(caURL, email));
  if (!reg) return Fail(reg.error());
  auto key = s->Load(ctx, storageKeyUserPrivateKey(caURL, email));
  if (!key) return Fail(key.error());
  Account acct;
  // Unknown fields are accepted, so a registration file with extra members still loads.
  if (auto err = json::Unmarshal(*reg, acct, json::DecodeOptions{.disallow_unknown_fields = false})) return Fail(err);
  auto pk = PEMDecodePrivateKey(*key);
  if (!pk) return Fail(Wrapf(pk.error(), "could not decode account's private key: {}", pk.error()));
  acct.PrivateKey = *pk;
  return acct;
}

// Walks the user folders and compares each stored key. The folder "default" needs no special case:
// as an address it leads to the same files as an empty one.
Result<Account> ACMEIssuer::loadAccountByKey(const Context& ctx, std::string_view privateKeyPEM) const {
  auto s = storage();
  if (!s) return Fail(Error::New("the issuer's configuration is gone"));
  auto keys = s->List(ctx, storageKeyUsersPrefix(CA), false);
  if (!keys) return Fail(keys.error());
  for (const std::string& k : *keys) {
    const std::string email = lastPathElement(k);
    auto stored = s->Load(ctx, storageKeyUserPrivateKey(CA, email));
    // A user whose key cannot be read is passed over, so one damaged folder does not end the
    // search.
    if (stored && samePEM(*stored, privateKeyPEM)) return loadAccount(ctx, CA, email);
  }
  return Fail(Error::New("no stored account has this key", &fs::kNotExist));
}

// Asks the CA which account belongs to the key and saves the answer, so that later calls can find
// it in storage.
Result<Account> ACMEIssuer::lookUpAccount(const Context& ctx, std::string_view privateKeyPEM) const {
  auto client = newACMEClient(false);
  if (!client) return Fail(Wrapf(client.error(), "creating ACME client: {}", client.error()));
  auto key = PEMDecodePrivateKey(privateKeyPEM);
  if (!key) return Fail(Wrapf(key.error(), "decoding private key: {}", key.error()));
  Account ask;
  ask.PrivateKey = *key;
  auto [acct, err] = client->acme->GetAccount(ctx, ask);
  if (err) return Fail(Wrapf(err, "looking up account with server: {}", err));
  // saveAccount writes the key file from this field, so it has to be set before the call.
  acct.PrivateKey = *key;
  if (auto save = saveAccount(ctx, client->acme->Directory, acct)) {
    return Fail(Wrapf(save, "could not save account to storage: {}", save));
  }
  return acct;
}

// Works locally and sends nothing. Status stays empty, which is the mark of an account still to be
// registered.
Result<Account> ACMEIssuer::newAccount(std::string_view email) const {
  Account acct;
  if (!email.empty()) acct.Contact = {"mailto:" + std::string(email)};
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return Fail(Errorf("generating private key: {}", bexor::acme::OpenSSLError("key generation")));
  acct.PrivateKey = bexor::acme::ShareKey(key);
  return acct;
}

// Registration and key are both encoded before anything is stored, so an encoding failure leaves
// storage untouched.
Error ACMEIssuer::saveAccount(const Context& ctx, std::string_view caURL, const Account& account) const {
  auto s = storage();
  if (!s) return Error::New("the issuer's configuration is gone");
  json::WriteOptions tabs;
  tabs.indent = "\t";
  auto reg = json::Marshal(account, tabs);
  if (!reg) return reg.error();
  auto key = PEMEncodePrivateKey(account.PrivateKey.get());
  if (!key) return key.error();
  // The files are named after the account's own first contact, not the issuer's e-mail; an account
  // without contacts goes to the "default" user.
  const std::string contact = getPrimaryContact(account);
  const std::pair<std::string, std::string> pairs[] = {
      {storageKeyUserReg(caURL, contact), std::move(*reg)},
      {storageKeyUserPrivateKey(caURL, contact), std::move(*key)},
  };
  return storeTx(ctx, *s, pairs);
}

Error ACMEIssuer::deleteAccountLocally(const Context& ctx, std::string_view caURL, const Account& account) const {
  auto s = storage();
  if (!s) return Error::New("the issuer's configuration is gone");
  const std::string contact = getPrimaryContact(account);
  // The registration goes first. If that fails the key is left alone; if only the key's removal
  // fails, loadAccount already misses the registration.
  if (auto err = s->Delete(ctx, storageKeyUserReg(caURL, contact))) return err;
  return s->Delete(ctx, storageKeyUserPrivateKey(caURL, contact));
}

// Settles the address from the first source that has one: this issuer's Email, the template's, the
// one discovered earlier in the process, the newest stored account, then the operator. Call it
// before getEmail is relied on, which returns "" until then.
Error ACMEIssuer::setEmail(const Context& ctx, bool allowPrompts) {
  std::string address = Email;
  if (address.empty()) address = DefaultACMEIssuer().Email;
  if (address.empty()) {
    DiscoveredEmail& d = Discovered();
    std::lock_guard lock(d.mu);
    address = d.email;
  }
  bool found = false;
  if (address.empty()) std::tie(address, found) = mostRecentAccountEmail(ctx, CA);
  // found with an empty address means a stored account without e-mail exists; that is a valid
  // answer, so the operator is not asked again.
  if (!found && address.empty() && allowPrompts) {
    auto answer = promptUserForEmail();
    if (!answer) return answer.error();
    address = std::move(*answer);
    // The prompt records consent in the template, not in this issuer, so it is copied over here.
    // The template has its own lock and is read before mu is taken.
    const bool agreedNow = DefaultACMEIssuer().Agreed;
    std::lock_guard lock(mu);
    agreed = agreedNow;
  }
  address = ToLowerASCII(TrimSpace(address));
  {
    DiscoveredEmail& d = Discovered();
    std::lock_guard lock(d.mu);
    // The first non-empty address stays for the whole process; a blank one leaves the place open
    // for a later issuer.
    if (d.email.empty()) d.email = address;
  }
  std::lock_guard lock(mu);
  email = std::move(address);
  return Error();
}

std::string ACMEIssuer::getEmail() const {
  std::lock_guard lock(mu);
  return email;
}

bool ACMEIssuer::isAgreed() const {
  std::lock_guard lock(mu);
  return agreed;
}

// The flag tells "no account" from "an account without e-mail": the latter returns an empty
// address with true.
std::pair<std::string, bool> ACMEIssuer::mostRecentAccountEmail(const Context& ctx, std::string_view caURL) const {
  auto s = storage();
  if (!s) return {"", false};
  auto keys = s->List(ctx, storageKeyUsersPrefix(caURL), false);
  if (!keys || keys->empty()) return {"", false};
  struct Entry {
    std::string key;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Entry> users;
  for (const std::string& k : *keys) {
    auto info = s->Stat(ctx, k);
    // Users are folders, so plain files are skipped. An entry whose Stat fails is kept with the
    // clock's epoch as its time and sorts behind newer ones.
    if (info && info->IsTerminal) continue;
    users.push_back({k, info ? info->Modified : std::chrono::system_clock::time_point{}});
  }
  if (users.empty()) return {"", false};
  std::sort(users.begin(), users.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  // The folder of the account without e-mail names no address. While that
  // account is being saved (its key not yet written), taking the folder's
  // name would settle "default" as the address of every later registration.
  std::string email = lastPathElement(users.front().key);
  if (email == kNoEmailUser) email.clear();
  // The address is read from the account's contact, not the folder name. When the folder lacks its
  // files, a fresh account for that name comes back and its contact is the name itself.
  auto acct = loadOrCreateAccount(ctx, caURL, email);
  if (!acct) return {"", false};
  return {getPrimaryContact(*acct), true};
}

std::function<Result<std::string>()> SetEmailPromptReader(std::function<Result<std::string>()> reader) {
  PromptInput& p = Prompt();
  std::lock_guard lock(p.mu);
  // After the swap the parameter holds the previous reader, ready to be returned. Passing an empty
  // function brings standard input back.
  std::swap(p.reader, reader);
  return reader;
}

Result<std::string> promptUserForEmail() {
  std::function<Result<std::string>()> reader;
  {
    PromptInput& p = Prompt();
    std::lock_guard lock(p.mu);
    // The reader is copied out because it may block on the operator, and calling it under the lock
    // would hold up SetEmailPromptReader.
    reader = p.reader;
  }
  if (!reader) reader = readStdinLine;
  std::fputs(fmt::format("\n\n{}.\n",
                         "Your sites will be served over HTTPS automatically using an automated CA.\n"
                         "By continuing, you agree to the CA's terms of service")
                 .c_str(),
             stdout);
  std::fputs("Please enter your email address to signify agreement and to be notified\n", stdout);
  std::fputs("in case of issues. You can leave it blank, but we don't recommend it.\n", stdout);
  std::fputs("  Email address: ", stdout);
  // The prompt ends without a line feed, so buffered output might otherwise stay unseen while the
  // reader waits.
  std::fflush(stdout);
  auto line = reader();
  if (!line) return Fail(Wrapf(line.error(), "reading email address: {}", line.error()));
  // A successful read is consent, a blank line included; a read error returns above and leaves
  // Agreed as it was.
  setDefaultACMEIssuerAgreed();
  return std::string(TrimSpace(*line));
}

}  // namespace orvak::tolvane
