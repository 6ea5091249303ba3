// The config loader that pulls the next configuration over HTTP(S): one
// request, retried while the server is unreachable or failing, and its body
// adapted to JSON by content type.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::orvakconfig {

// The `tls` member of the loader.
struct HTTPLoaderTLS {
  bool use_server_identity = false;
  std::string client_certificate_file;
  std::string client_certificate_key_file;
  std::vector<std::string> root_ca_pem_files;
  static const json::Record<HTTPLoaderTLS>& JsonFields();
};

// `orvak.config_loaders.http`.
class HTTPLoader final : public Module, public JSONModule<HTTPLoader>, public ConfigLoader {
 public:
  std::string method;
  std::string url;
  std::map<std::string, std::vector<std::string>> header;
  Duration timeout;
  std::string adapter;
  std::shared_ptr<HTTPLoaderTLS> tls;

  static const json::Record<HTTPLoader>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Result<std::optional<std::string>> LoadConfig(Context& ctx) override;
};

// How often a failing request is sent, and the pause after each failure.
inline constexpr int kHTTPLoaderAttempts = 10;
inline constexpr std::chrono::milliseconds kHTTPLoaderRetryWait{500};

}  // namespace orvak::orvakconfig
