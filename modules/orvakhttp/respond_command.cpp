/*
 * Turns the respond command's flags, trailing argument and piped input into a JSON server
 * configuration, loads it and prints the addresses being served. cmdRespond drives the run:
 * respondConfig settles status, body and headers, then calls buildHTTPServer for each port, which
 * renders the body through executeBodyTemplate. Templates are therefore evaluated at startup and
 * not per request, and a template error stops the command before anything is loaded. Process
 * arguments and the standard input reader are handed to respondConfig as parameters, so it can be
 * run with other sources.
 */
#include "modules/orvakhttp/respond_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "core/listen.h"
#include "core/listeners.h"
#include "core/orvak.h"
#include "modules/orvakhttp/app.h"
#include "platform/http/header.h"
#include "platform/json/writer.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp {

namespace {

constexpr std::string_view kTemplateName = "body";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so one plus is removed by hand; a second
  // one, as in "++5", is refused below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "404" gives 404, while "404x" stops early and a value beyond
  // int64_t reports an error, and both give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The process's arguments as the kernel holds them, program name first.
std::vector<std::string> ProcessArgs() {
  // Linux ends each argument with a NUL byte, so the file is read as binary and split on those. If
  // it cannot be opened the result is an empty list, and respondConfig then sees no --status.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    // Covers a last argument without its NUL. Empty arguments are kept: "a\0\0b\0" gives "a", ""
    // and "b".
    if (nul == std::string::npos) nul = all.size();
    args.emplace_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// The names asked for must match those in DefineRespondFlags. A mismatch is a programming error
// and not a user's mistake, so it goes to Fatal instead of coming back as a Result.
const cli::Flag& MustFlag(const cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = cmd.LookupFlag(name);
  if (!f) Fatal(fmt::format("respond: flag --{} is not defined", name));
  return *f;
}

}  // namespace

RespondCommandText RespondText() {
  return RespondCommandText{
      .Name = "respond",
      .Usage = "[--status <code>] [--body <content>] [--listen <addr>] [--access-log] [--debug] [--header \"Field: "
               "value\"] <body|status>",
      .Short = "Simple, hard-coded HTTP responses for development and testing",
      .Long = R"(Spins up a quick-and-clean HTTP server for development and testing purposes.

With no options specified, this command listens on a random available port
and answers HTTP requests with an empty 200 response. The listen address can
be customized with the --listen flag and will always be printed to stdout.
If the listen address includes a port range, multiple servers will be started.

If a final, unnamed argument is given, it will be treated as a status code
(same as the --status flag) if it is a 3-digit number. Otherwise, it is used
as the response body (same as the --body flag). The --status and --body flags
will always override this argument (for example, to write a body that
literally says "404" but with a status code of 200, do '--status 200 404').

A body may be given in 3 ways: a flag, a final (and unnamed) argument to
the command, or piped to stdin (if flag and argument are unset). Limited
template evaluation is supported on the body, with the following variables:

	{{.N}}        The server number (useful if using a port range)
	{{.Port}}     The listener's port
	{{.Address}}  The listener's address

(See the text template documentation for the template syntax.)

Access/request logging and more verbose debug logging can also be enabled.

Response headers may be added using the --header flag for each header field.
)",
  };
}

// The empty default of body matters: respondConfig reads an empty body as "not given" and goes on
// to the argument and then to standard input.
void DefineRespondFlags(cli::FlagSet& f) {
  f.String("listen", "l", ":0", "The address to which to bind the listener");
  f.Int64("status", "s", 200, "The response status code");
  f.String("body", "b", "", "The body of the HTTP response");
  f.Bool("access-log", "", false, "Enable the access log");
  f.Bool("debug", "v", false, "Enable more verbose debug-level logging");
  f.StringArray("header", "H", {}, "Set a header on the response (format: \"Field: value\")");
}

// Works in one pass from left to right and returns either the full text or the first error, never
// partial output. With N = 3, "a {{- .N -}} b" gives "a3b": the left marker trims "a ", the right
// one sets trim_next, which trims " b" on the next round.
Result<std::string> executeBodyTemplate(std::string_view text, const respondTemplateData& data) {
  std::string out;
  size_t pos = 0;
  int line = 1;  // of the action being read, for error messages
  auto count_lines = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; k++) line += text[k] == '\n';
  };
  // Pieces of text and the values of actions, appended as they are read;
  // a trim marker removes white space from the text before it or after it.
  bool trim_next = false;
  // The bound includes the end of the text: after a final action, or for an empty text, one more
  // round finds no "{{", appends an empty piece and leaves the loop.
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view piece = text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    if (trim_next) {
      while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
      trim_next = false;
    }
    // Counts over the source range and not over the trimmed piece, so line breaks removed by a
    // trim marker still count in error messages.
    count_lines(pos, open == std::string_view::npos ? text.size() : open);
    if (open == std::string_view::npos) {
      out.append(piece);
      break;
    }
    size_t inner = open + 2;
    // "{{- " trims the text before; the dash must be followed by a space.
    if (inner + 1 < text.size() && text[inner] == '-' && IsSpace(text[inner + 1])) {
      while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
      // Skips the dash and the space after it. Only the piece just read was trimmed, so white
      // space at the end of an earlier action's value stays.
      inner += 2;
    }
    out.append(piece);
    size_t close = text.find("}}", inner);
    if (close == std::string_view::npos) return Fail(Errorf("template: {}:{}: unclosed action", kTemplateName, line));
    std::string_view action = text.substr(inner, close - inner);
    // " -}}" trims the text after.
    if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
      action.remove_suffix(1);
      trim_next = true;
    }
    // Saved before the lines inside the action are counted, so errors name the line where the
    // action opens, even if it spans several.
    const int action_line = line;
    count_lines(inner, close);
    pos = close + 2;
    action = TrimSpace(action);
    if (action.starts_with("/*")) {
      if (action.size() < 4 || !action.ends_with("*/")) {
        return Fail(Errorf("template: {}:{}: unclosed comment", kTemplateName, action_line));
      }
      continue;
    }
    if (action.empty()) return Fail(Errorf("template: {}:{}: missing value for command", kTemplateName, action_line));
    if (action == ".N") {
      out += std::to_string(data.N);
    } else if (action == ".Port") {
      out += std::to_string(data.Port);
    } else if (action == ".Address") {
      out += data.Address;
    } else if (action.size() > 1 && action[0] == '.' &&
               action.find_first_of(" \t\r\n.|()", 1) == std::string_view::npos) {
      // Reached by a single unknown field: {{.Host}} reports that it can't evaluate field Host.
      // Anything with spaces, pipes, parentheses or a second dot falls to the general message
      // below.
      return Fail(Errorf("template: {}:{}: executing \"{}\" at <{}>: can't evaluate field {}", kTemplateName,
                         action_line, kTemplateName, action, action.substr(1)));
    } else {
      // The format string doubles each literal brace, so "{{{{{}}}}}" prints the action between
      // two opening and two closing braces.
      return Fail(Errorf("template: {}:{}: unsupported action {{{{{}}}}}: only {{{{.N}}}}, {{{{.Port}}}} and "
                         "{{{{.Address}}}} are available",
                         kTemplateName, action_line, action));
    }
  }
  return out;
}

// Builds the JSON from the inside out, because each value is moved into its parent and must be
// complete by then. The body is rendered first, so a bad template returns before any JSON is made.
Result<json::Value> buildHTTPServer(int64_t i, unsigned port, const std::string& addr, int64_t status,
                                    const std::map<std::string, std::string>& hdr, const std::string& body_tmpl,
                                    bool access_log) {
  Result<std::string> body = executeBodyTemplate(body_tmpl, respondTemplateData{.N = i, .Port = port, .Address = addr});
  if (!body) return Fail(body.error());

  json::Value handler = json::Value::Object();
  handler.Set("handler", "static_response");
  handler.Set("status_code", std::to_string(status));
  if (!hdr.empty()) {
    json::Value headers = json::Value::Object();
    for (const auto& [name, value] : hdr) {
      // Each header name maps to a list of values, here a list of one.
      json::Value values = json::Value::Array();
      values.array().emplace_back(value);
      headers.Set(name, std::move(values));
    }
    handler.Set("headers", std::move(headers));
  }
  // Tested after rendering, so a template made only of comments also leaves the key out.
  if (!body->empty()) handler.Set("body", *body);

  json::Value route = json::Value::Object();
  json::Value handle = json::Value::Array();
  handle.array().push_back(std::move(handler));
  route.Set("handle", std::move(handle));

  json::Value srv = json::Value::Object();
  json::Value listen = json::Value::Array();
  listen.array().emplace_back(addr);
  srv.Set("listen", std::move(listen));
  srv.Set("read_header_timeout", int64_t{10'000'000'000});
  srv.Set("idle_timeout", int64_t{30'000'000'000});
  srv.Set("max_header_bytes", 10240);
  json::Value routes = json::Value::Array();
  routes.array().push_back(std::move(route));
  srv.Set("routes", std::move(routes));
  json::Value auto_https = json::Value::Object();
  auto_https.Set("disable_redirects", true);
  srv.Set("automatic_https", std::move(auto_https));
  if (access_log) srv.Set("logs", json::Value::Object());
  return srv;
}

// Inspects the descriptor before reading, so that a terminal is not waited on. For a pipe it
// blocks until the writing end is closed. A pipe that delivers nothing gives an empty string, not
// nullopt.
Result<std::optional<std::string>> ReadPipedStdin() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return Fail(Errorf("stat /dev/stdin: {}", std::strerror(errno)));
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) return std::optional<std::string>();
  std::string all;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read /dev/stdin: {}", std::strerror(errno)));
    if (n == 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(all));
}

// Settles the body in order of precedence: the flag, then the unnamed argument, then standard
// input. Nothing is loaded or bound here; the result is only the configuration, or the first error
// found.
Result<json::Value> respondConfig(const cli::Command& cmd, const std::vector<std::string>& process_args,
                                  const PipedInputFunc& stdin_body) {
  const std::string listen = MustFlag(cmd, "listen").value;
  int64_t status = cli::ParseInt(MustFlag(cmd, "status").value).value;
  std::string body = MustFlag(cmd, "body").value;
  const bool access_log = cli::ParseBool(MustFlag(cmd, "access-log").value).value_or(false);
  const bool debug = cli::ParseBool(MustFlag(cmd, "debug").value).value_or(false);
  if (cmd.Args().size() > 1) return Fail(Errorf("too many unflagged arguments"));
  const std::string arg = cmd.Args().empty() ? "" : cmd.Args()[0];

  // Only the long form without "=" counts as the status given by flag.
  bool status_set = false;
  // The parsed flag cannot show whether 200 was typed or is the default, so the raw arguments are
  // searched instead.
  for (const std::string& a : process_args) status_set = status_set || a == "--status";

  if (!arg.empty()) {
    // With body and status both given by flag, nothing is left for the argument to set, so it is
    // an error and not silently dropped.
    if (!body.empty() && status_set) return Fail(Errorf("unflagged argument \"{}\" is overridden by flags", arg));
    std::optional<int64_t> code = ParseDecimal(arg);
    // "404" alone sets the status and leaves the body empty. With "--status 200 404" the number is
    // no longer a status, so the other branch takes "404" as the body.
    if (code && !status_set) {
      if (*code >= 100 && *code <= 999) status = *code;
    } else if (body.empty()) {
      body = arg;
    }
  }

  // Also reached when the argument was a status code, so "respond 404" can still take its body
  // from a pipe. An empty stdin_body function is allowed and skips this step.
  if (body.empty() && stdin_body) {
    Result<std::optional<std::string>> piped = stdin_body();
    if (!piped) return Fail(piped.error());
    if (*piped) body = std::move(**piped);
  }

  std::map<std::string, std::string> hdr;
  const cli::Flag& header_flag = MustFlag(cmd, "header");
  if (!header_flag.IsList()) return Fail(Errorf("invalid header flag: {}", "not a list of strings"));
  for (size_t k = 0; k < header_flag.list.size(); k++) {
    const std::string& raw = header_flag.list[k];
    const size_t colon = raw.find(':');
    std::string_view name = colon == std::string::npos ? std::string_view() : TrimSpace(std::string_view(raw).substr(0, colon));
    std::string_view value = colon == std::string::npos ? std::string_view() : TrimSpace(std::string_view(raw).substr(colon + 1));
    if (colon == std::string::npos || name.empty() || value.empty()) {
      return Fail(Errorf("header {}: invalid format \"{}\" (expecting \"Field: value\")", k, raw));
    }
    // Names with the same canonical form share one entry, so the last value given wins.
    hdr[http::CanonicalHeaderKey(name)] = std::string(value);
  }

  Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(listen, "tcp", 0);
  if (!addr) return Fail(addr.error());

  json::Value servers = json::Value::Object();
  if (!addr->IsUnixNetwork() && !addr->IsFdNetwork()) {
    // One server per port, numbered from 0. For a range 8080-8082, k runs from 0 to 2 and gives
    // static0 to static2 on ports 8080, 8081 and 8082, each with its own rendered body.
    for (unsigned k = 0; k < addr->PortRangeSize(); k++) {
      Result<json::Value> srv =
          buildHTTPServer(k, addr->StartPort + k, addr->JoinHostPort(k), status, hdr, body, access_log);
      if (!srv) return Fail(srv.error());
      servers.Set(fmt::format("static{}", k), std::move(*srv));
    }
  } else {
    // Unix sockets and file descriptors have no port range, so there is a single server, with port
    // 0 and the listen text passed on as the user wrote it.
    Result<json::Value> srv = buildHTTPServer(0, 0, listen, status, hdr, body, access_log);
    if (!srv) return Fail(srv.error());
    servers.Set("static0", std::move(*srv));
  }

  json::Value cfg = json::Value::Object();
  json::Value admin = json::Value::Object();
  admin.Set("disabled", true);
  json::Value admin_config = json::Value::Object();
  admin_config.Set("persist", false);
  admin.Set("config", std::move(admin_config));
  cfg.Set("admin", std::move(admin));
  json::Value http_app = json::Value::Object();
  http_app.Set("servers", std::move(servers));
  json::Value apps = json::Value::Object();
  apps.Set("http", std::move(http_app));
  cfg.Set("apps", std::move(apps));
  // The logging section exists only with --debug; otherwise the key is left out.
  if (debug) {
    json::Value log = json::Value::Object();
    log.Set("level", "DEBUG");
    json::Value logs = json::Value::Object();
    logs.Set("default", std::move(log));
    json::Value logging = json::Value::Object();
    logging.Set("logs", std::move(logs));
    cfg.Set("logging", std::move(logging));
  }
  return cfg;
}

std::pair<int, Error> cmdRespond(cli::Command& cmd) {
  TrapSignals();

  Result<json::Value> cfg = respondConfig(cmd, ProcessArgs(), ReadPipedStdin);
  if (!cfg) return {1, cfg.error()};

  // Must come before ActiveContext below, which is asked for the http app that this configuration
  // starts.
  if (Error err = Load(json::Encode(*cfg), true)) return {1, err};

  Result<std::shared_ptr<Module>> app_module = ActiveContext().App("http");
  if (!app_module) return {1, app_module.error()};
  auto app = std::dynamic_pointer_cast<App>(*app_module);
  if (!app) return {1, Errorf("http app module is not the HTTP server app")};

  std::ostream& out = cmd.Out();
  for (const auto& [name, srv] : app->servers) {
    // The addresses come from the running listeners and not from the configuration, so with the
    // default ":0" the port actually bound is printed.
    for (const std::shared_ptr<Closer>& ln : srv->Listeners()) {
      // A listener is either a stream or a packet one, and each kind has its own address call; any
      // other type is passed over without output.
      if (auto* stream = dynamic_cast<Listener*>(ln.get())) {
        out << "Server address: " << stream->Addr().String() << "\n";
      } else if (auto* packets = dynamic_cast<PacketConn*>(ln.get())) {
        out << "Server address: " << packets->LocalAddr().String() << "\n";
      }
    }
  }
  // Needed because the loop below never returns: addresses still in the buffer might otherwise not
  // appear while the servers run.
  out.flush();

  // The process ends through the interrupt handling, never by returning.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace orvak::modules::orvakhttp
