#include "modules/internal/network/networkproxy.h"

#include "core/replacer.h"
#include "platform/http/url.h"

namespace orvak::modules::network {

const json::Record<ProxyFromURL>& ProxyFromURL::JsonFields() {
  // Always written, even empty.
  static const json::Record<ProxyFromURL> r{json::Field("url", &ProxyFromURL::URL)};
  return r;
}

ModuleInfo ProxyFromURL::OrvakModule() const {
  return {"orvak.network_proxy.url", [] { return std::make_unique<ProxyFromURL>(); }};
}

Error ProxyFromURL::Provision(Context& c) {
  ctx = c;
  logger = c.Logger(this);
  return {};
}

Error ProxyFromURL::Validate() {
  auto u = http::ParseURL(URL);
  if (!u) return u.error();
  return {};
}

::orvak::ProxyFunc ProxyFromURL::ProxyFunc() const {
  if (URL.find('{') == std::string::npos || URL.find('}') == std::string::npos) {
    return [url = URL](const ProxyRequest&) -> Result<std::string> {
      auto u = http::ParseURL(url);
      if (!u) return Fail(u.error());
      return url;
    };
  }
  return [self = *this](const ProxyRequest& req) -> Result<std::string> {
    if (!req.replacer) {
      self.logger.Error("failed to obtain replacer from request");
      return Fail(Error::New("failed to obtain replacer from request"));
    }
    std::string value = req.replacer->ReplaceAll(self.URL, "");
    if (value.empty()) {
      self.logger.Error("network_proxy URL was empty after applying placeholders",
                        {String("initial_value", self.URL), String("final_value", value),
                         String("hint", "check for invalid placeholders")});
      return Fail(Error::New("empty value for network_proxy URL"));
    }
    auto u = http::ParseURL(value);
    if (!u) {
      self.logger.Warn("failed to derive transport proxy from network_proxy URL", {ErrorField(u.error())});
      return Fail(u.error());
    }
    if (u->host.empty()) return Fail(Error::New("supplied network_proxy URL is missing a host value"));
    self.logger.Debug("setting transport proxy url", {String("url", value)});
    return value;
  };
}

Error ProxyFromURL::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();
  d.Next();
  URL = d.Val();
  return {};
}

const json::Record<ProxyFromNone>& ProxyFromNone::JsonFields() {
  static const json::Record<ProxyFromNone> r{};
  return r;
}

ModuleInfo ProxyFromNone::OrvakModule() const {
  return {"orvak.network_proxy.none", [] { return std::make_unique<ProxyFromNone>(); }};
}

void Register() {
  RegisterModule<ProxyFromURL>();
  RegisterModule<ProxyFromNone>();
}

}  // namespace orvak::modules::network
