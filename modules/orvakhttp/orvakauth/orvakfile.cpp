// The basic_auth directive (and its old spelling basicauth).
#include <memory>
#include <string>

#include "core/logging.h"
#include "modules/orvakhttp/orvakauth/orvakauth.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::orvakauth {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

// basic_auth [<matcher>] [<bcrypt|argon2id> [<realm>]] {
//     <username> <hashed_password>
// }
Result<std::shared_ptr<Module>> parseBasicAuth(hc::Helper h) {
  h.Next();  // the directive name
  // Both spellings are registered with this parser, so the name token is the only way to tell
  // which was written. The old one still yields the same configuration, with a warning.
  if (h.Val() == "basicauth") {
    Log()
        .Named("config.adapter.orvakfile")
        .Warn("the 'basicauth' directive is deprecated, please use 'basic_auth' instead!");
  }

  HTTPBasicAuth ba;
  ba.HashCache = std::make_shared<Cache>();

  const std::vector<std::string> args = h.RemainingArgs();
  std::string algorithm = "bcrypt";
  // The arguments are positional: a lone one is the algorithm, so a realm needs the algorithm
  // spelled out before it, as in "basic_auth bcrypt Staff".
  if (args.size() > 2) return Fail(h.ArgErr());
  if (!args.empty()) algorithm = args[0];
  if (args.size() == 2) ba.Realm = args[1];
  if (algorithm != "bcrypt" && algorithm != "argon2id") {
    return Fail(h.Errf("unrecognized hash algorithm: {}", algorithm));
  }
  // The hash modules hold no settings of their own in JSON.
  ba.HashRaw = orvakconfig::JSONModuleObject(json::Value::Object(), "algorithm", algorithm, h.warnings);

  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    std::string username = h.Val();
    std::string password;
    // A line holding just a username leaves the password empty and is refused by the emptiness
    // check two lines down, while a third word on the line is refused as an argument error first.
    if (h.NextArg()) password = h.Val();
    if (h.NextArg()) return Fail(h.ArgErr());
    if (username.empty() || password.empty()) return Fail(h.Err("username and password cannot be empty or missing"));
    // Only the password's text from the config is filled in; the lower-case member stays empty at
    // this stage.
    ba.AccountList.push_back(Account{.Username = std::move(username), .Password = std::move(password), .password = {}});
  }

  auto auth = std::make_shared<Authentication>();
  // The handler receives the provider as JSON under its name, not as a live object.
  auth->ProvidersRaw["http_basic"] = h.JSON(ba);
  return std::shared_ptr<Module>(std::move(auth));
}

}  // namespace

void Register() {
  RegisterHashes();
  RegisterModule<HTTPBasicAuth>();
  hc::RegisterHandlerModule<Authentication>("basic_auth", parseBasicAuth);
  hc::RegisterHandlerDirective("basicauth", parseBasicAuth);
}

}  // namespace orvak::modules::orvakhttp::orvakauth
