#include "modules/orvakhttp/push/push.h"

#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/responsewriter.h"
#include "modules/orvakhttp/vars.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp::push {

namespace {

// Client fields that pushed requests copy.
constexpr std::string_view kCopiedFields[] = {"Accept-Encoding", "Accept-Language", "Accept", "Cache-Control",
                                              "User-Agent"};

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// Pushes the Link resources when the status is written, once per request.
class linkPusher final : public ResponseWriterWrapper {
 public:
  linkPusher(http::ResponseWriter& w, const Handler& h, http::Header header, http::Request& r)
      : ResponseWriterWrapper(w), handler_(h), header_(std::move(header)), request_(r) {}

  void WriteHeader(int status) override {
    if (Header().Has("Link") && GetVar(request_.ctx, kPushedLinkVar).IsNil()) {
      std::vector<std::string> links;
      for (std::string_view v : Header().Values("Link")) links.emplace_back(v);
      handler_.logger.Debug("pushing Link resources", {Strings("linked", links)});
      SetVar(request_.ctx, kPushedLinkVar, true);
      handler_.servePreloadLinks(*this, header_, links);
    }
    ResponseWriterWrapper::WriteHeader(status);
  }

 private:
  const Handler& handler_;
  http::Header header_;
  http::Request& request_;
};

}  // namespace

std::vector<linkResource> parseLinkHeader(std::string_view value) {
  std::vector<linkResource> out;
  if (value.empty()) return out;
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    const size_t lt = piece.find('<');
    const size_t gt = piece.find('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
      linkResource res;
      res.uri = std::string(TrimBlanks(piece.substr(lt + 1, gt - lt - 1)));
      std::string_view params = TrimBlanks(piece.substr(gt + 1));
      for (;;) {
        const size_t semi = params.find(';');
        std::string_view param = TrimBlanks(params.substr(0, semi));
        const size_t eq = param.find('=');
        std::string name = withoutSpace(param.substr(0, eq));
        if (!name.empty()) {
          res.params[name] = eq == std::string_view::npos ? name : withoutSpace(param.substr(eq + 1));
        }
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
      }
      out.push_back(std::move(res));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

const json::Record<Resource>& Resource::JsonFields() {
  static const json::Record<Resource> r{
      json::Field("method", &Resource::Method, json::kOmitEmpty),
      json::Field("target", &Resource::Target, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HeaderConfig>& HeaderConfig::JsonFields() {
  static const json::Record<HeaderConfig> r{json::Embed<headers::HeaderOps>()};
  return r;
}

const json::Record<Handler>& Handler::JsonFields() {
  static const json::Record<Handler> r{
      json::Field("resources", &Handler::Resources, json::kOmitEmpty),
      json::Field("headers", &Handler::Headers, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Handler::OrvakModule() const {
  return {"http.handlers.push", [] { return std::make_unique<Handler>(); }};
}

orvak::Error Handler::Provision(Context& ctx) {
  logger = ctx.Logger();
  if (Headers) {
    if (orvak::Error err = Headers->Provision(ctx)) return Wrapf(err, "provisioning header operations: {}", err);
  }
  return {};
}

http::Header Handler::initializePushHeaders(const http::Request& r, const Replacer& repl) const {
  http::Header hdr;
  hdr.Set(kPushHeader, "1");
  for (std::string_view name : kCopiedFields) {
    for (std::string_view v : r.header.Values(name)) hdr.Add(name, v);
  }
  if (Headers) Headers->ApplyTo(hdr, repl);
  return hdr;
}

void Handler::servePreloadLinks(http::ResponseWriter& pusher, const http::Header& hdr,
                                const std::vector<std::string>& links) const {
  for (const std::string& link : links) {
    for (const linkResource& res : parseLinkHeader(link)) {
      if (res.params.contains("nopush")) continue;
      if (res.uri.starts_with("//") || res.uri.starts_with("http://") || res.uri.starts_with("https://")) continue;
      if (pusher.Push(res.uri, http::PushOptions{.method = "GET", .header = hdr})) return;
    }
  }
}

Task<orvak::Error> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) {
  // A pushed request never pushes again.
  if (r.header.Has(kPushHeader)) co_return co_await next.ServeHTTP(w, r);
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();
  bool logCredentials = false;
  if (const auto* srv = dynamic_cast<const Server*>(ServerOf(r)); srv && srv->logs) {
    logCredentials = srv->logs->should_log_credentials;
  }
  http::Header hdr = initializePushHeaders(r, *repl);
  for (const Resource& res : Resources) {
    logger.Debug("pushing resource", {String("uri", r.request_uri), String("push_method", res.Method),
                                      String("push_target", res.Target),
                                      LoggableHTTPHeader{&hdr, logCredentials}.MarshalLogObject("push_headers")});
    const std::string target = repl->ReplaceAll(res.Target, ".");
    const http::PushOptions opts{.method = res.Method.empty() ? "GET" : res.Method, .header = hdr};
    if (w.Push(target, opts)) break;
  }
  linkPusher lp(w, *this, std::move(hdr), r);
  co_return co_await next.ServeHTTP(lp, r);
}

}  // namespace orvak::modules::orvakhttp::push
