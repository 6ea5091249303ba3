// push [<matcher>] [<target>] {
//   [GET|HEAD] <target>
//   headers {
//     <field> [<value> [<replacement>]]
//   }
// }
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/orvakhttp/headers/headers.h"
#include "modules/orvakhttp/push/push.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::push {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

Result<std::shared_ptr<Module>> parseOrvakfile(hc::Helper h) {
  h.Next();  // the directive name
  auto handler = std::make_shared<Handler>();
  if (h.NextArg()) handler->Resources.push_back(Resource{.Method = {}, .Target = h.Val()});

  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string token = h.Val();
    if (token == "headers") {
      if (h.NextArg()) return Fail(h.ArgErr());
      for (const int64_t inner = h.Nesting(); h.NextBlock(inner);) {
        std::vector<std::string> line{h.Val()};
        for (std::string& a : h.RemainingArgs()) line.push_back(std::move(a));
        if (line.size() > 3) return Fail(h.ArgErr());
        if (!handler->Headers) handler->Headers = std::make_shared<HeaderConfig>();
        std::optional<std::string> replacement;
        if (line.size() == 3) replacement = line[2];
        if (orvak::Error err = headers::OrvakfileHeaderOp(*handler->Headers, line[0], line.size() > 1 ? line[1] : "",
                                                          replacement)) {
          return Fail(h.Err(err.message()));
        }
      }
    } else if (token == "GET" || token == "HEAD") {
      if (!h.NextArg()) return Fail(h.ArgErr());
      handler->Resources.push_back(Resource{.Method = token, .Target = h.Val()});
    } else {
      handler->Resources.push_back(Resource{.Method = {}, .Target = token});
    }
  }
  return std::shared_ptr<Module>(std::move(handler));
}

}  // namespace

void Register() {
  hc::RegisterHandlerDirective("push", parseOrvakfile);
  RegisterModule<Handler>();
}

}  // namespace orvak::modules::orvakhttp::push
