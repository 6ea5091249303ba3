// Accounts: registration, lookup, update, key roll-over and external
// account binding.
#include <fmt/format.h>

#include "bexor/acme/client.h"
#include "platform/base/base64.h"
#include "platform/http/client.h"

namespace orvak::bexor::acme {

// Fails with an error when no key is attached, so an account still without one can be asked safely
// of its state. The digest itself comes from jwkThumbprint.
Result<std::string> Account::Thumbprint() const {
  if (!PrivateKey) return Fail(Error::New("account has no key"));
  return jwkThumbprint(PrivateKey.get());
}

// Builds the binding as a JWS over this account's key, authenticated with the decoded MAC key. The
// member is assigned last, so each failing return leaves any earlier binding as it was.
Error Account::SetExternalAccountBinding(const async::Context& ctx, Client& client, const EAB& eab) {
  if (auto err = client.provision(ctx)) return err;
  // The CA names the binding by its key ID: without one it can only refuse
  // the registration, so refuse here with the reason.
  if (eab.KeyID.empty()) return Error::New("external account binding: empty key ID");
  if (!PrivateKey) return Error::New("external account binding: account has no key");
  auto mac = Base64URLDecode(eab.MACKey);
  // The key itself is never part of the message.
  if (!mac) return Error::New("base64-decoding MAC key: illegal base64url data");
  auto dir = client.GetDirectory(ctx);
  if (!dir) return dir.error();
  // The newAccount URL goes into the signed header, which is why the directory must be at hand
  // before signing.
  auto jws = jwsEncodeEAB(PrivateKey.get(), *mac, eab.KeyID, dir->NewAccount);
  if (!jws) return Wrapf(jws.error(), "signing EAB content: {}", jws.error());
  ExternalAccountBinding.bytes = std::move(*jws);
  return {};
}

// Shared by registration, lookup and update. The reply is decoded into a copy, and on failure the
// caller's account comes back unchanged beside the error.
std::pair<Account, Error> Client::postAccount(const async::Context& ctx, std::string_view url,
                                              const accountObject& obj, const Account& account) {
  Account copy = account;
  // With an empty kid the request carries the key's JWK instead. A lookup does so even when
  // Location is already known, because it asks which account belongs to the key.
  const std::string kid = obj.OnlyReturnExisting ? "" : account.Location;
  if (!account.PrivateKey) return {account, Error::New("account has no key")};
  Response resp;
  if (auto err = httpPostJWS(ctx, account.PrivateKey.get(), kid, url, JWSPayload(obj), Target::JSON(&copy), &resp)) {
    return {account, err};
  }
  // The key is taken from the caller again after decoding, so the result holds the same key object
  // that signed the request.
  copy.PrivateKey = account.PrivateKey;
  if (std::string_view loc = resp.header.Get("Location"); !loc.empty()) copy.Location = std::string(loc);
  return {copy, {}};
}

// Location should be empty here: postAccount would otherwise sign with it as the kid rather than
// send the JWK.
std::pair<Account, Error> Client::NewAccount(const async::Context& ctx, const Account& account) {
  if (auto err = provision(ctx)) return {account, err};
  accountObject obj;
  // Assigns only the Account part of the object, leaving OnlyReturnExisting as constructed.
  static_cast<Account&>(obj) = account;
  return postAccount(ctx, dir_.NewAccount, obj, account);
}

std::pair<Account, Error> Client::GetAccount(const async::Context& ctx, const Account& account) {
  if (auto err = provision(ctx)) return {account, err};
  accountObject obj;
  static_cast<Account&>(obj) = account;
  obj.OnlyReturnExisting = true;
  return postAccount(ctx, dir_.NewAccount, obj, account);
}

// The account URL serves twice, as the address posted to and as the kid that names the signer.
std::pair<Account, Error> Client::UpdateAccount(const async::Context& ctx, const Account& account) {
  accountObject obj;
  static_cast<Account&>(obj) = account;
  return postAccount(ctx, account.Location, obj, account);
}

// Nests two signatures: the inner JWS is made with the new key and names the account and the old
// key, and the outer one is made with the old key under the account's kid. The server thus sees
// proof of both keys.
std::pair<Account, Error> Client::AccountKeyRollover(const async::Context& ctx, const Account& account,
                                                     std::shared_ptr<EVP_PKEY> new_key) {
  if (auto err = provision(ctx)) return {account, err};
  if (!account.PrivateKey || !new_key) return {account, Error::New("key rollover needs the old and the new key")};
  auto old_jwk = jwkEncode(account.PrivateKey.get());
  if (!old_jwk) return {account, Errorf("encoding old private key: {}", old_jwk.error())};
  keyChangeRequest inner{.Account = account.Location, .OldKey = {*old_jwk}};
  auto inner_jws = jwsEncodeJSON(JWSPayload(inner), new_key.get(), "", "", dir_.KeyChange);
  if (!inner_jws) return {account, Errorf("encoding inner JWS: {}", inner_jws.error())};
  // RawMessage places the inner JWS in the payload as the JSON object it already is, not as a
  // quoted string.
  if (auto err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, dir_.KeyChange,
                             JWSPayload(json::RawMessage{*inner_jws}), Target(), nullptr)) {
    return {account, Wrapf(err, "rolling key on server: {}", err)};
  }
  // The new key enters the result only once the server has accepted it. Every earlier return still
  // holds the old key, the one the server knows.
  Account copy = account;
  copy.PrivateKey = std::move(new_key);
  return {copy, {}};
}

}  // namespace orvak::bexor::acme
