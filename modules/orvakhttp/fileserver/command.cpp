#include "modules/orvakhttp/fileserver/command.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "core/modules.h"
#include "core/orvak.h"
#include "modules/orvakhttp/encode/encode.h"
#include "modules/orvakhttp/fileserver/browse.h"
#include "modules/orvakhttp/routes.h"
#include "platform/json/writer.h"
#include "tolvane/certmanager.h"

namespace orvak::modules::orvakhttp::fileserver {

FileServerCommandText FileServerText() {
  return {
      .Name = "file-server",
      .Usage = "[--domain <example.com>] [--root <path>] [--listen <addr>] [--browse] [--reveal-symlinks] "
               "[--access-log] [--precompressed]",
      .Short = "Spins up a production-ready file server",
      .Long = R"(A simple but production-ready file server. Useful for quick deployments,
demos, and development.

The listener's socket address can be customized with the --listen flag.

If a domain name is specified with --domain, the default listener address
will be changed to the HTTPS port and the server will use HTTPS. If using
a public domain, ensure A/AAAA records are properly configured before
using this option.

By default, Zstandard and Gzip compression are enabled. Use --no-compress
to disable compression.

If --browse is enabled, requests for folders without an index file will
respond with a file listing.)",
  };
}

void DefineFileServerFlags(cli::FlagSet& f) {
  f.String("domain", "d", "", "Domain name at which to serve the files");
  f.String("root", "r", "", "The path to the root of the site");
  f.String("listen", "l", "", "The address to which to bind the listener");
  f.Bool("browse", "b", false, "Enable directory browsing");
  f.Bool("reveal-symlinks", "", false, "Show symlink paths when browse is enabled.");
  f.Bool("templates", "t", false, "Enable template rendering");
  f.Bool("access-log", "a", false, "Enable the access log");
  f.Bool("debug", "v", false, "Enable verbose debug logs");
  f.Int64("file-limit", "f", kDefaultDirEntryLimit, "Max directories to read");
  f.Bool("no-compress", "", false, "Disable Zstandard and Gzip compression");
  f.StringList("precompressed", "p", {},
               "Specify precompression file extensions. Compression preference implied from flag order.");
}

Result<std::string> fileServerConfig(const cli::FlagSet& f) {
  auto str = [&](std::string_view n) { return f.GetString(n).value_or(""); };
  auto flag = [&](std::string_view n) { return f.GetBool(n).value_or(false); };
  const std::string domain = str("domain");
  const std::string root = str("root");
  std::string listen = str("listen");
  Result<std::vector<std::string>> precompressed = f.GetStringList("precompressed");
  if (!precompressed) return Fail(Wrapf(precompressed.error(), "invalid precompressed flag: {}", precompressed.error()));

  std::vector<std::string> handlers;
  if (!flag("no-compress")) {
    for (const char* id : {"http.encoders.zstd", "http.encoders.gzip"}) {
      if (Result<ModuleInfo> m = GetModule(id); !m) return Fail(m.error());
    }
    handlers.push_back(R"({"encodings":{"gzip":{},"zstd":{}},"handler":"encode","prefer":["zstd","gzip"]})");
  }
  if (flag("templates")) {
    handlers.push_back(fmt::format(R"({{"file_root":{},"handler":"templates"}})", json::Quote(root)));
  }
  std::string fileServer = fmt::format(R"({{"handler":"file_server","root":{})", json::Quote(root));
  if (!precompressed->empty()) {
    std::string raw, order;
    for (const std::string& name : *precompressed) {
      const std::string id = "http.precompressed." + name;
      Result<ModuleInfo> info = GetModule(id);
      if (!info) return Fail(Errorf("getting module named '{}': {}", id, info.error()));
      const std::unique_ptr<Module> inst = info->New();
      const Module& m = *inst;
      if (!dynamic_cast<const encode::Precompressed*>(&m)) {
        return Fail(Errorf("module {} is not a precompressor; is {}", id, TypeLiteral(typeid(m))));
      }
      if (!raw.empty()) raw += ',';
      raw += json::Quote(name) + ":{}";
      if (!order.empty()) order += ',';
      order += json::Quote(name);
    }
    fileServer += fmt::format(R"(,"precompressed":{{{}}},"precompressed_order":[{}])", raw, order);
  }
  if (flag("browse")) {
    fileServer += fmt::format(R"(,"browse":{{"file_limit":{},"reveal_symlinks":{}}})",
                              f.GetInt64("file-limit").value_or(kDefaultDirEntryLimit),
                              flag("reveal-symlinks") ? "true" : "false");
  }
  fileServer += "}";
  handlers.push_back(std::move(fileServer));

  std::string route = "{";
  if (!domain.empty()) route += fmt::format(R"("match":[{{"host":[{}]}}],)", json::Quote(domain));
  route += R"("handle":[)";
  for (size_t i = 0; i < handlers.size(); ++i) route += (i ? "," : "") + handlers[i];
  route += "]}";

  if (listen.empty()) listen = domain.empty() ? ":80" : fmt::format(":{}", tolvane::StandardHTTPSPort());
  std::string server = fmt::format(
      R"({{"idle_timeout":30000000000,"listen":[{}],"max_header_bytes":10240,"read_header_timeout":10000000000,"routes":[{}])",
      json::Quote(listen), route);
  if (flag("access-log")) server += R"(,"logs":{})";
  server += "}";

  std::string cfg = fmt::format(R"({{"admin":{{"config":{{"persist":false}},"disabled":true}},"apps":{{"http":{{"servers":{{"static":{}}}}}}})",
                                server);
  if (flag("debug")) cfg += R"(,"logging":{"logs":{"default":{"level":"DEBUG"}}})";
  cfg += "}";
  return cfg;
}

std::pair<int, Error> cmdFileServer(cli::Command& cmd) {
  TrapSignals();
  Result<std::string> cfg = fileServerConfig(cmd.Flags());
  if (!cfg) return {1, cfg.error()};
  if (Error err = Load(*cfg, true)) return {1, err};
  std::string listen = cmd.Flags().GetString("listen").value_or("");
  if (listen.empty()) {
    const std::string domain = cmd.Flags().GetString("domain").value_or("");
    listen = domain.empty() ? ":80" : fmt::format(":{}", tolvane::StandardHTTPSPort());
  }
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s Orvak serving static files on %s\n", stamp, listen.c_str());
  std::fflush(stderr);
  // The process ends through the interrupt handling, never by returning.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::unique_ptr<cli::Command> ExportTemplateCommand() {
  auto cmd = std::make_unique<cli::Command>("export-template");
  cmd->short_text = "Exports the default file browser template";
  cmd->example = "orvak file-server export-template > browse.html";
  cmd->run = [](cli::Command& c, std::vector<std::string>) -> Error {
    c.Out() << BrowseTemplate();
    c.Out().flush();
    if (!c.Out()) return Errorf("writing the template: {}", std::strerror(errno));
    return {};
  };
  return cmd;
}

}  // namespace orvak::modules::orvakhttp::fileserver
