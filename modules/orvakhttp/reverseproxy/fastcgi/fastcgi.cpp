/*
 * Carries an HTTP request to a FastCGI application: works out its CGI variables, writes them into
 * records, dials the application and returns the response. Provision has to run first, because it
 * derives the root, split entries, replacement flags and dialer that requests then read. eachVar
 * is the single source of the variables and passes them to a callback; buildEnv collects them in a
 * map, while RoundTrip writes them directly into params records. RoundTrip then lays its own
 * method, length and content type over them and leaves the exchange to a client on the new
 * connection.
 */
#include "modules/orvakhttp/reverseproxy/fastcgi/fastcgi.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/version.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/routes.h"
#include "modules/orvakhttp/vars.h"
#include "modules/orvaktls/policies.h"
#include "platform/base/runes.h"
#include "platform/base/strings.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

namespace {

using namespace std::chrono_literals;

std::string_view tlsVersionName(uint16_t v) {
  switch (v) {
    case 0x0301:
      return "TLSv1";
    case 0x0302:
      return "TLSv1.1";
    case 0x0303:
      return "TLSv1.2";
    case 0x0304:
      return "TLSv1.3";
    default:
      // An unknown version gives an empty name, on which eachVar leaves SSL_PROTOCOL out.
      return {};
  }
}

// A field name's character in its variable's name: upper case, spaces and
// "-" as "_".
char varChar(char c) {
  if (c == ' ' || c == '-') return '_';
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  // Digits, underscores and the rest pass unchanged, which is why "X-A" and "X_A" end up as one
  // variable.
  return c;
}

// Whether the variable of field `name` is "HTTP_" followed by `suffix`.
bool varIs(std::string_view name, std::string_view suffix) {
  // Characters map one to one, so names of different length cannot match. suffix must already be
  // in variable form, as "HOST" is, because only name gets converted.
  if (name.size() != suffix.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (varChar(name[i]) != suffix[i]) return false;
  }
  return true;
}

// Whether two field names give one variable.
bool sameVar(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (varChar(a[i]) != varChar(b[i])) return false;
  }
  return true;
}

// A client's Proxy field must never become HTTP_PROXY: CGI programs take
// that variable for their outgoing proxy.
bool isProxyField(std::string_view name) { return EqualFoldASCII(name, "Proxy"); }

// Whether some field of `h` gives the variable "HTTP_" + `suffix`, which
// then replaces any other value of it.
bool fieldGives(const http::Header& h, std::string_view suffix) {
  for (const http::HeaderField& f : h) {
    // A Proxy field does not count, since eachVar never sends it. An HTTP_PROXY from the env
    // settings therefore stays in force even when the client sends such a field.
    if (varIs(f.name, suffix) && !isProxyField(f.name)) return true;
  }
  return false;
}

// The standard variables, in the order they are handed out.
enum stdVar : uint8_t {
  // The values index both kStdVarNames and stdReplaced_, so a new entry has to go into the same
  // place in the name table. kStdVars stays last, as it is the count.
  kAuthType,
  kContentLength,
  kContentType,
  kDocumentRoot,
  kDocumentURI,
  kGatewayInterface,
  kHTTPS,
  kHTTPHost,
  kPathInfo,
  kPathTranslated,
  kQueryString,
  kRemoteAddr,
  kRemoteHost,
  kRemoteIdent,
  kRemotePort,
  kRemoteUser,
  kRequestMethod,
  kRequestScheme,
  kRequestURI,
  kScriptFilename,
  kScriptName,
  kServerName,
  kServerPort,
  kServerProtocol,
  kServerSoftware,
  kSSLCipher,
  kSSLProtocol,
  kStdVars,
};

constexpr std::string_view kStdVarNames[kStdVars] = {
    "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",    "DOCUMENT_ROOT",  "DOCUMENT_URI",
    "GATEWAY_INTERFACE", "HTTPS",         "HTTP_HOST",       "PATH_INFO",      "PATH_TRANSLATED",
    "QUERY_STRING",    "REMOTE_ADDR",     "REMOTE_HOST",     "REMOTE_IDENT",   "REMOTE_PORT",
    "REMOTE_USER",     "REQUEST_METHOD",  "REQUEST_SCHEME",  "REQUEST_URI",    "SCRIPT_FILENAME",
    "SCRIPT_NAME",     "SERVER_NAME",     "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SOFTWARE",
    "SSL_CIPHER",      "SSL_PROTOCOL",
};

// Case folding onto ASCII: the letters, and the two other code points whose
// simple case folding is an ASCII letter.
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return c;
}

// A combining mark changes the character before it: "p" followed by one is
// another letter, not "p".
bool isCombiningMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

std::chrono::milliseconds dialMillis(Duration d) {
  // The cast drops fractions: 1500 microseconds give 1 ms, while 400 give 0 and are raised to 1 ms
  // below. A duration of zero stays zero.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.ToChrono());
  // Below a millisecond must not read as "no limit".
  return ms.count() == 0 && d.Nanoseconds() > 0 ? 1ms : ms;
}

}  // namespace

// Finds the first place where s occurs in p, ignoring case, and returns its start and end as byte
// offsets, or -1 twice. The end cannot be had from the length of s, because a matching character
// may take more bytes: ".k" found in "/a." plus a three-byte Kelvin sign gives 2 and 6, not 2 and
// 4.
std::pair<int64_t, int64_t> nonASCIISplitMatch(std::string_view p, std::string_view s) {
  std::vector<char32_t> want;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    want.push_back(foldRune(r.c));
    i += r.len;
  }
  // Attempts start at whole characters, never in the middle of one, because i moves on by the
  // length of the character just decoded.
  for (size_t i = 0; i < p.size();) {
    const Rune first = DecodeRune(p, i);
    size_t j = i;
    size_t k = 0;
    for (; k < want.size() && j < p.size(); ++k) {
      const Rune r = DecodeRune(p, j);
      if (foldRune(r.c) != want[k]) break;
      j += r.len;
    }
    // A match followed by a combining mark is rejected and the search goes on with the next start.
    // A match that reaches the end of p needs no such check.
    if (k == want.size() && (j >= p.size() || !isCombiningMark(DecodeRune(p, j).c))) {
      return {static_cast<int64_t>(i), static_cast<int64_t>(j)};
    }
    i += first.len;
  }
  return {-1, -1};
}

// The table is built on the first call and shared after that. Empty settings are left out when
// written, so a zero dial_timeout looks the same as an absent one, and Provision gives both the
// default.
const json::Record<Transport>& Transport::JsonFields() {
  static const json::Record<Transport> r{
      json::Field("root", &Transport::Root, json::kOmitEmpty),
      json::Field("split_path", &Transport::SplitPath, json::kOmitEmpty),
      json::Field("resolve_root_symlink", &Transport::ResolveRootSymlink, json::kOmitEmpty),
      json::Field("env", &Transport::EnvVars, json::kOmitEmpty),
      json::Field("dial_timeout", &Transport::DialTimeout, json::kOmitEmpty),
      json::Field("read_timeout", &Transport::ReadTimeout, json::kOmitEmpty),
      json::Field("write_timeout", &Transport::WriteTimeout, json::kOmitEmpty),
      json::Field("capture_stderr", &Transport::CaptureStderr, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Transport::OrvakModule() const {
  return {"http.reverse_proxy.transport.fastcgi", [] { return std::make_unique<Transport>(); }};
}

// Derives what requests need from the settings. The configured fields themselves stay as they were
// written; changed values, such as lower-cased split entries, go to separate members.
orvak::Error Transport::Provision(Context& ctx) {
  logger = ctx.Logger(this);
  // Without a configured root the placeholder is stored as it is. eachVar fills it in per request,
  // so one transport can serve several roots.
  root_ = Root.empty() ? std::string("{http.vars.root}") : Root;
  serverSoftware = "Orvak/" + Version().simple;
  Duration dialTimeout = DialTimeout;
  if (dialTimeout.Nanoseconds() == 0) dialTimeout = 3s;
  net::DialOptions dial;
  dial.timeout = dialMillis(dialTimeout);
  dialer_ = std::make_shared<net::Dialer>(std::move(dial));
  stdReplaced_.assign(kStdVars, false);
  // Looked up once here, so that a request tests a flag for a standard variable and does not
  // search the env settings again.
  for (size_t v = 0; v < kStdVars; ++v) stdReplaced_[v] = EnvVars.contains(std::string(kStdVarNames[v]));
  splitPath_ = SplitPath;
  for (std::string& s : splitPath_) {
    for (char& c : s) {
      // splitPos compares these entries byte by byte and lower-cases only the path, so they must
      // be ASCII and in lower case: ".PHP" is kept as ".php".
      if (static_cast<unsigned char>(c) >= 0x80) return orvak::Error::New("split path contains non-ASCII characters");
      c = AsciiLower(c);
    }
  }
  return {};
}

// Returns the offset just past the split text, 0 when no entries are set, or -1 when none matches.
// For "/index.php/a" and ".php" the match starts at 6 and the result is 10. Entries are tried in
// their configured order, so an earlier entry wins even if a later one would match nearer the
// start of the path.
int64_t Transport::splitPos(std::string_view path) const {
  if (splitPath_.empty()) return 0;
  for (const std::string& s : splitPath_) {
    bool nonASCII = false;
    // First a plain byte comparison, which is enough for ASCII paths. Meeting a byte of 0x80 or
    // above ends it and hands the path to the search by characters.
    for (size_t i = 0; i < path.size() && !nonASCII; ++i) {
      if (static_cast<unsigned char>(path[i]) >= 0x80) {
        nonASCII = true;
        break;
      }
      // Goes on instead of stopping: the entry no longer fits, but the remaining bytes still have
      // to be checked for non-ASCII ones.
      if (s.size() > path.size() - i) continue;
      size_t j = 0;
      for (; j < s.size(); ++j) {
        const char c = path[i + j];
        if (static_cast<unsigned char>(c) >= 0x80) {
          nonASCII = true;
          break;
        }
        if (AsciiLower(c) != s[j]) break;
      }
      if (!nonASCII && j == s.size()) return static_cast<int64_t>(i + s.size());
    }
    if (nonASCII) {
      // Without a match here the loop moves on to the next entry.
      if (const int64_t end = nonASCIISplitMatch(path, s).second; end >= 0) return end;
    }
  }
  return -1;
}

// Computes the variables and passes each to emit. The views may point at temporaries or at buffers
// reused for the next field, so emit has to copy what it wants to keep. Errors come from resolving
// the root, before the first call of emit, so a failure never leaves a partial set behind.
template <class Emit>
orvak::Error Transport::eachVar(const http::Request& r, Emit&& emit) const {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();

  std::string_view ip = r.remote_addr, port;
  // Split at the last colon, since an IPv6 address has colons of its own: "[::1]:5000" gives
  // "[::1]" and "5000", and the brackets are removed below.
  if (const size_t colon = ip.rfind(':'); colon != std::string_view::npos) {
    port = ip.substr(colon + 1);
    ip = ip.substr(0, colon);
  }
  std::string bracketed;
  if (ip.find_first_of("[]") != std::string_view::npos) {
    // Copied only when there are brackets. The copy is declared outside this block because ip
    // refers to it until the address has been emitted.
    bracketed = ip;
    if (const size_t b = bracketed.find('['); b != std::string::npos) bracketed.erase(b, 1);
    if (const size_t b = bracketed.find(']'); b != std::string::npos) bracketed.erase(b, 1);
    ip = bracketed;
  }

  std::string root = repl->ReplaceAll(root_, ".");
  // An absolute root that is clean already (a site root mostly is) comes
  // back from FastAbs as it is: its path parsing is skipped.
  if (!matchers_internal::IsCleanPath(root, true) || (root.size() > 1 && root.back() == '/')) {
    Result<std::string> abs = FastAbs(root);
    if (!abs) return abs.error();
    root = std::move(*abs);
  }
  // Replaces the root itself, so DOCUMENT_ROOT, SCRIPT_FILENAME and PATH_TRANSLATED all carry the
  // resolved directory. A root that does not exist fails the request here.
  if (ResolveRootSymlink) {
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) return Errorf("lstat {}: {}", root, std::strerror(errno));
    root = resolved;
  }

  const std::string_view path = r.url.path;
  const int64_t pos = splitPos(path);
  std::string_view scriptName = path, pathInfo;
  // With -1 the whole path stays the script name. With 0, when no split entries are set, the
  // script name is empty and the whole path becomes path info.
  if (pos >= 0) {
    scriptName = path.substr(0, static_cast<size_t>(pos));
    pathInfo = path.substr(static_cast<size_t>(pos));
  }
  // Taken before a leading slash is added below, so DOCUMENT_URI keeps the path as it was split.
  const std::string_view docURI = scriptName;
  // The file matcher's split leaves the path info for paths that never
  // named the script.
  std::string remainder;
  if (pathInfo.empty()) {
    remainder = repl->GetString("http.matchers.file.remainder").first;
    pathInfo = remainder;
  }

  const std::string scriptFilename = SanitizedPathJoin(root, scriptName);
  std::string rooted;
  // "index.php" becomes "/index.php", while an empty name stays empty. SCRIPT_FILENAME was joined
  // already and is not affected.
  if (!scriptName.empty() && scriptName.front() != '/') {
    rooted.reserve(scriptName.size() + 1);
    rooted.push_back('/');
    rooted.append(scriptName);
    scriptName = rooted;
  }

  std::string requestURI;
  // REQUEST_URI prefers the original request, whereas the script name and path info above come
  // from r.url as it is now.
  if (std::optional<OriginalRequestView> orig = OriginalRequestOf(r)) {
    requestURI = orig->url.RequestURI();
  } else {
    requestURI = r.url.RequestURI();
  }

  const bool tls = r.tls != nullptr;
  std::string serverName = r.host, serverPort;
  // A host without a port does not split; the name then stays r.host and the port follows from the
  // scheme below.
  if (Result<net::HostPort> hp = net::SplitHostPort(r.host)) {
    serverName = std::move(hp->host);
    serverPort = std::move(hp->port);
  }
  if (serverPort.empty()) serverPort = tls ? "443" : "80";

  // Each name goes out once: an env setting replaces a standard variable,
  // and a header field either.
  auto put = [&](stdVar v, std::string_view value) {
    // A replaced variable is not lost: the loop over EnvVars further down emits it with the
    // configured value.
    if (!stdReplaced_[v]) emit(kStdVarNames[v], value);
  };
  put(kAuthType, "");
  put(kContentLength, r.header.Get("Content-Length"));
  put(kContentType, r.header.Get("Content-Type"));
  put(kDocumentRoot, root);
  put(kDocumentURI, docURI);
  put(kGatewayInterface, "CGI/1.1");
  // Left out for plain requests, not sent as "off".
  if (tls) put(kHTTPS, "on");
  // The one standard variable that a header field can also produce. With a Host field in the
  // header, the field loop sends it.
  if (!fieldGives(r.header, "HOST")) put(kHTTPHost, r.host);
  put(kPathInfo, pathInfo);
  if (!pathInfo.empty()) put(kPathTranslated, SanitizedPathJoin(root, pathInfo));
  put(kQueryString, r.url.raw_query);
  put(kRemoteAddr, ip);
  put(kRemoteHost, ip);
  put(kRemoteIdent, "");
  put(kRemotePort, port);
  put(kRemoteUser, repl->GetString("http.auth.user.id").first);
  put(kRequestMethod, r.method);
  put(kRequestScheme, tls ? "https" : "http");
  put(kRequestURI, requestURI);
  put(kScriptFilename, scriptFilename);
  put(kScriptName, scriptName);
  put(kServerName, serverName);
  put(kServerPort, serverPort);
  put(kServerProtocol, r.proto);
  put(kServerSoftware, serverSoftware);
  if (tls) {
    // A suite whose name is not in the supported list gives no SSL_CIPHER, rather than an unknown
    // value.
    if (const std::string suite = orvaktls::CipherSuiteName(r.tls->cipher_suite);
        orvaktls::CipherSuiteNameSupported(suite)) {
      put(kSSLCipher, suite);
    }
    if (std::string_view v = tlsVersionName(r.tls->version); !v.empty()) put(kSSLProtocol, v);
  }
  for (const auto& [name, value] : EnvVars) {
    // Dropping the five characters of "HTTP_" leaves the part to compare. A setting HTTP_X_A is
    // skipped when the request has an X-A field, whose value goes out in the loop below.
    if (name.starts_with("HTTP_") && fieldGives(r.header, std::string_view(name).substr(5))) continue;
    emit(name, repl->ReplaceAll(value, ""));
  }

  // One variable per field name, its values joined. A name met before (in
  // any case) is done already; of names that differ but give one variable
  // ("X-A", "X_A"), the last to appear first wins.
  thread_local std::string var, joined;
  const auto fields = r.header.begin(), fieldsEnd = r.header.end();
  auto metBefore = [&](http::Header::const_iterator f) {
    return std::any_of(fields, f, [&](const http::HeaderField& e) { return EqualFoldASCII(e.name, f->name); });
  };
  for (auto f = fields; f != fieldsEnd; ++f) {
    if (metBefore(f) || isProxyField(f->name)) continue;
    bool replaced = false;
    for (auto later = std::next(f); later != fieldsEnd && !replaced; ++later) {
      // Looks for the first appearance of a differently spelled name further on. For fields X-A,
      // X_A, x-a, the first gives way to X_A; X_A itself stays, because x-a was met before as X-A.
      replaced = sameVar(later->name, f->name) && !EqualFoldASCII(later->name, f->name) && !metBefore(later);
    }
    if (replaced) continue;
    var.assign("HTTP_");
    for (char c : f->name) var.push_back(varChar(c));
    std::string_view value = f->value;
    bool more = false;
    for (auto m = std::next(f); m != fieldsEnd; ++m) {
      if (!EqualFoldASCII(m->name, f->name)) continue;
      // Assigning clears what an earlier field left in the buffer. A field that occurs once never
      // gets here, and its value is passed on without a copy.
      if (!more) joined.assign(f->value);
      more = true;
      joined += ", ";
      joined += m->value;
    }
    if (more) value = joined;
    emit(var, value);
  }
  return {};
}

Result<envVars> Transport::buildEnv(const http::Request& r) const {
  envVars env;
  // emplace would keep the first of two equal names, but eachVar hands out each name once.
  if (orvak::Error err = eachVar(r, [&env](std::string_view name, std::string_view value) {
        env.emplace(std::string(name), std::string(value));
      })) {
    return Fail(err);
  }
  return env;
}

LogField loggableEnv::MarshalLogObject(std::string key) const {
  std::vector<LogField> fields;
  // Without a map the result is an object with no fields.
  if (vars) {
    fields.reserve(vars->size());
    for (const auto& [name, value] : *vars) {
      const std::string lower = ToLowerASCII(name);
      // Cookies and authorization values are blanked unless credentials may be logged. The name
      // stays, so the log still shows that the variable was sent. Comparing in lower case also
      // covers names spelled differently in the env settings.
      const bool secret = lower == "http_cookie" || lower == "http_set_cookie" || lower == "http_authorization" ||
                          lower == "http_proxy_authorization";
      fields.push_back(String(name, secret && !logCredentials ? std::string() : value));
    }
  }
  return Object(std::move(key), std::move(fields));
}

// Everything that can fail without the application, such as a bad path or root, is dealt with
// before dialing, so those errors cost no connection.
Task<Result<http::ClientResponse>> Transport::RoundTrip(http::Request& r) {
  const auto* server = dynamic_cast<const Server*>(ServerOf(r));
  if (r.url.path.find('\0') != std::string::npos) {
    co_return Fail(orvak::Error(StatusError(400, orvak::Error::New("invalid request path"))));
  }

  // What the client's request methods put over the environment.
  int64_t contentLength = r.content_length;
  // A length of 0 may just mean that it was not set, so the header is asked as well. A negative
  // length is kept and written out as it is.
  if (contentLength == 0) contentLength = parseIntOrZero(r.header.Get("Content-Length"));
  methodVars m;
  http::Body* body = nullptr;
  // Room for any 64-bit number: the longest has 19 digits and a sign. The conversion below
  // therefore cannot run out of space, and its error code needs no check.
  char lengthText[24];
  std::string postMethod;
  // These two never forward a body: the pointer stays null and the length is "0", whatever the
  // request announced.
  if (r.method == "HEAD" || r.method == "OPTIONS") {
    m.method = r.method == "HEAD" ? "HEAD" : "OPTIONS";
    m.contentLength = "0";
  } else {
    body = r.body.get();
    const auto [end, ec] = std::to_chars(lengthText, lengthText + sizeof lengthText, contentLength);
    m.contentLength = std::string_view(lengthText, static_cast<size_t>(end - lengthText));
    // A GET keeps its body and length but gets no content type laid over it. Other methods fall
    // back to the form type when the field is empty.
    if (r.method == "GET") {
      m.method = "GET";
    } else {
      postMethod = postMethodName(r.method);
      m.method = postMethod;
      m.contentType = r.header.Get("Content-Type");
      if (m.contentType->empty()) m.contentType = "application/x-www-form-urlencoded";
    }
  }

  // The environment goes straight into the records; a copy by name only
  // where a log entry may need it: the debug entry, or captured standard
  // error.
  const bool debug = logger.Enabled(Level::kDebug);
  std::optional<envVars> logged;
  if (debug || CaptureStderr) logged.emplace();
  recordBuffer records;
  paramsWriter params(*records, 1);
  const orvak::Error built = eachVar(r, [&](std::string_view name, std::string_view value) {
    if (logged) logged->emplace(std::string(name), std::string(value));
    // Names that m sets are held back here and added after the loop, so the application sees them
    // once. The logged copy keeps the values from the environment.
    if (!m.sets(name)) params.add(name, value);
  });
  if (built) co_return Fail(Wrapf(built, "building environment: {}", built));
  params.add("REQUEST_METHOD", m.method);
  params.add("CONTENT_LENGTH", m.contentLength);
  if (m.contentType) params.add("CONTENT_TYPE", *m.contentType);
  params.finish();

  std::string network = "tcp", address = r.url.host;
  // The dial information, where present, takes precedence over the host in the URL.
  if (const DialInfo* di = GetDialInfo(r.ctx)) {
    network = di->Network;
    address = di->Address;
  }
  // Without a server or its log settings, credentials stay hidden.
  const bool logCredentials = server && server->logs && server->logs->should_log_credentials;

  Logger clientLogger;
  if (logged) {
    LogField request = LoggableHTTPRequest{&r, logCredentials}.MarshalLogObject("request");
    LogField envField = loggableEnv{&*logged, logCredentials}.MarshalLogObject("env");
    // Has to come before the logger for standard error is set up, because that step moves the same
    // fields away.
    if (debug) logger.Debug("roundtrip", {String("dial", address), envField, request});
    if (CaptureStderr) clientLogger = logger.With({std::move(request), std::move(envField)});
  }

  Result<std::unique_ptr<net::Conn>> dialed = co_await dialer_->Dial(network, address);
  if (!dialed) co_return Fail(Wrapf(dialed.error(), "dialing backend: {}", dialed.error()));
  // Shared between the client and this function, which still needs it to close the connection when
  // a later step fails.
  std::shared_ptr<net::Conn> conn(std::move(*dialed));

  client c(conn, 1, CaptureStderr, std::move(clientLogger));
  if (orvak::Error err = c.SetReadTimeout(ReadTimeout.ToChrono())) {
    conn->Close();
    co_return Fail(Wrapf(err, "setting read timeout: {}", err));
  }
  if (orvak::Error err = c.SetWriteTimeout(WriteTimeout.ToChrono())) {
    conn->Close();
    co_return Fail(Wrapf(err, "setting write timeout: {}", err));
  }

  // records, params and body are used by the client until this await is done; they live in this
  // coroutine's frame or in the request.
  Result<http::ClientResponse> res = co_await c.Request(*records, params, m.contentLength, body);
  // Closed here only on failure. After a good head the connection has to stay open, as the body is
  // still to be read from it.
  if (!res) conn->Close();
  co_return res;
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
