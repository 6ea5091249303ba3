/*
 * Sends one FastCGI request over the client's connection and turns the reply into an HTTP
 * response. The method helpers fill in the environment and call Request, which goes through Do to
 * encode the parameters, then send to stream the body, and finally respond to parse the head.
 * Length and parameter errors are caught before send, so they leave the connection unwritten. The
 * connection is shared by the stream reader and the response body, which continues from the same
 * buffer the head was read from.
 */
#include "modules/orvakhttp/reverseproxy/fastcgi/client.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "modules/orvakhttp/handler.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

namespace {

// What the request body is read in.
constexpr size_t kBodyChunk = 32768;

// Takes digits only: a sign, a space or an empty string is a syntax error. 18446744073709551615 is
// the largest value accepted, and one more is out of range.
Result<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Syntax is tested before range because from_chars consumes all the digits even on overflow; an
  // overlong number followed by a letter is thus reported as bad syntax.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return Fail(Errorf("parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing \"{}\": value out of range", s));
  return v;
}

const Logger& discardLogger() {
  static const Logger kDiscard;
  return kDiscard;
}

}  // namespace

// Only ASCII letters are raised, independent of locale. The GET test comes after that, so "get"
// also becomes POST, while "put" becomes PUT.
std::string postMethodName(std::string_view method) {
  std::string m(method);
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m.empty() || m == "GET") m = "POST";
  return m;
}

// A leading plus is dropped first because from_chars does not accept one: "+12" gives 12. Trailing
// text or overflow gives 0, so callers cannot tell a bad field from a real zero.
int64_t parseIntOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

orvak::Error client::SetReadTimeout(std::chrono::nanoseconds d) {
  // Zero leaves a deadline set earlier in place; it does not clear it. The deadline is a fixed
  // point in time, so later reads do not extend it.
  if (d.count() == 0) return {};
  return rwc->SetReadDeadline(std::chrono::steady_clock::now() + d);
}

orvak::Error client::SetWriteTimeout(std::chrono::nanoseconds d) {
  if (d.count() == 0) return {};
  return rwc->SetWriteDeadline(std::chrono::steady_clock::now() + d);
}

Task<Result<std::unique_ptr<streamReader>>> client::Do(const envVars& env, http::Body* body) {
  // A length not known in advance (-1) fails here: FastCGI applications
  // expect CONTENT_LENGTH to tell where standard input ends.
  auto cl = env.find("CONTENT_LENGTH");
  if (cl == env.end()) co_return Fail(orvak::Error(StatusError(411)));
  if (Result<uint64_t> n = parseUint(cl->second); !n) co_return Fail(orvak::Error(StatusError(411, n.error())));

  // The buffer lives in this coroutine's frame, and send holds a reference to it, so send is
  // awaited here before the frame ends.
  recordBuffer records;
  paramsWriter params(*records, reqID);
  for (const auto& [name, value] : env) params.add(name, value);
  params.finish();
  // An overlong name is only recorded by add, so the error is checked once after the loop, before
  // any byte is sent.
  if (params.error()) co_return Fail(params.error());
  co_return co_await send(*records, body);
}

Task<Result<std::unique_ptr<streamReader>>> client::send(std::string& records, http::Body* body) {
  // The writer appends to the buffer that already holds the begin-request and params records, so
  // those leave ahead of standard input.
  streamWriter w(*this, records);
  w.setType(kStdin);
  // Without a body the loop is skipped, and only the empty record that ends standard input is
  // added.
  if (body && body != http::NoBody().get()) {
    recordBuffer chunk;
    chunk->resize(kBodyChunk);
    for (;;) {
      // Done before each read, since the body may be slow to arrive: on the first pass the
      // application can already receive the parameters.
      if (orvak::Error err = co_await w.sendCompleted()) co_return Fail(err);
      Result<size_t> n = co_await body->Read(std::span<char>(chunk->data(), chunk->size()));
      if (!n) {
        if (n.error().Is(http::kEOF)) break;
        co_return Fail(n.error());
      }
      // Only the n bytes just read are passed on; the rest of the chunk may hold data from an
      // earlier read.
      Result<size_t> taken = co_await w.Write(std::string_view(chunk->data(), *n));
      if (!taken) co_return Fail(taken.error());
    }
  }
  // FlushStream ends the stream, but records may still sit in the buffer, so the send after it is
  // needed to push them out.
  if (orvak::Error err = co_await w.FlushStream()) co_return Fail(err);
  if (orvak::Error err = co_await w.send()) co_return Fail(err);
  // The application has the whole request only now: a read straight away
  // would find nothing.
  rwc->ExpectSilence();
  co_return std::make_unique<streamReader>(rwc);
}

Task<Result<http::ClientResponse>> client::Request(const envVars& env, http::Body* body) {
  Result<std::unique_ptr<streamReader>> r = co_await Do(env, body);
  if (!r) co_return Fail(r.error());
  co_return co_await respond(std::move(*r));
}

Task<Result<http::ClientResponse>> client::Request(std::string& records, const paramsWriter& params,
                                                   std::string_view contentLength, http::Body* body) {
  // The records are already encoded here, so the length is passed separately for the same 411
  // check that Do makes.
  if (Result<uint64_t> n = parseUint(contentLength); !n) co_return Fail(orvak::Error(StatusError(411, n.error())));
  if (params.error()) co_return Fail(params.error());
  Result<std::unique_ptr<streamReader>> r = co_await send(records, body);
  if (!r) co_return Fail(r.error());
  co_return co_await respond(std::move(*r));
}

Task<Result<http::ClientResponse>> client::respond(std::unique_ptr<streamReader> r) {
  // Built before the head is read, because the head and the body must share one buffered reader:
  // bytes read past the head belong to the body.
  auto cc = std::make_shared<clientCloser>(rwc, std::move(r), stderr ? logger : discardLogger());

  http::ClientResponse res;
  if (orvak::Error err = co_await readMIMEHeader(cc->buffered(), res.header)) co_return Fail(err);

  // A CGI-style reply may omit Status, which means success.
  res.status_code = 200;
  if (std::string_view status = res.header.Get("Status"); !status.empty()) {
    // "404 Not Found" splits into code 404 and status "Not Found". For a bare "404", sp is npos,
    // the whole text is the code and the status text stays empty.
    const size_t sp = status.find(' ');
    Result<int> code = Atoi(status.substr(0, sp));
    if (!code) co_return Fail(code.error());
    // No response can carry a code outside three digits.
    if (*code < 100 || *code > 999) co_return Fail(Errorf("fcgi: invalid status code {}", *code));
    res.status_code = *code;
    if (sp != std::string_view::npos) res.status = std::string(status.substr(sp + 1));
  }
  res.content_length = parseIntOrZero(res.header.Get("Content-Length"));
  // Chunked decoding starts only now, once the head has been consumed from the shared reader.
  if (res.header.Get("Transfer-Encoding") == "chunked") cc->useChunked();
  // Set while cc is still held, as the next line moves it into the response.
  cc->status = res.status_code;
  res.body = std::move(cc);
  co_return res;
}

// The caller's env is modified. A length of -1, meaning unknown, becomes "-1", which parseUint
// rejects, so the request ends in a 411 error.
Task<Result<http::ClientResponse>> client::Get(envVars& env, http::Body* body, int64_t length) {
  env["REQUEST_METHOD"] = "GET";
  env["CONTENT_LENGTH"] = std::to_string(length);
  co_return co_await Request(env, body);
}

Task<Result<http::ClientResponse>> client::Head(envVars& env) {
  env["REQUEST_METHOD"] = "HEAD";
  env["CONTENT_LENGTH"] = "0";
  co_return co_await Request(env, nullptr);
}

Task<Result<http::ClientResponse>> client::Options(envVars& env) {
  env["REQUEST_METHOD"] = "OPTIONS";
  env["CONTENT_LENGTH"] = "0";
  co_return co_await Request(env, nullptr);
}

Task<Result<http::ClientResponse>> client::Post(envVars& env, std::string_view method, std::string_view bodyType,
                                                http::Body* body, int64_t length) {
  env["REQUEST_METHOD"] = postMethodName(method);
  env["CONTENT_LENGTH"] = std::to_string(length);
  env["CONTENT_TYPE"] = bodyType.empty() ? std::string("application/x-www-form-urlencoded") : std::string(bodyType);
  co_return co_await Request(env, body);
}

Task<Result<http::ClientResponse>> client::PostForm(envVars& env,
                                                    const std::map<std::string, std::vector<std::string>>& values) {
  http::Values form;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) form.Add(k, v);
  }
  std::string encoded = form.Encode();
  // The size is taken before the string is moved into the body.
  const int64_t length = static_cast<int64_t>(encoded.size());
  std::shared_ptr<http::Body> body = http::StringBody(std::move(encoded));
  // Post gets a raw pointer; the local shared_ptr keeps the body alive until the await completes.
  co_return co_await Post(env, "POST", "application/x-www-form-urlencoded", body.get(), length);
}

Task<Result<http::ClientResponse>> client::PostFile(envVars& env,
                                                    const std::map<std::string, std::vector<std::string>>& values,
                                                    const std::map<std::string, std::string>& files) {
  const std::string boundary = randString(30);
  // Escapes backslashes and quotes so that a name cannot end its quoted parameter early: a"b
  // becomes a\"b.
  auto quoted = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  std::string form;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) {
      form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(k) + "\"\r\n\r\n" + v + "\r\n";
    }
  }
  for (const auto& [field, path] : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) co_return Fail(Errorf("open {}: cannot open the file", path));
    std::ostringstream content;
    content << in.rdbuf();
    // The input stream is tested, not content: inserting an empty file sets failbit on content,
    // though an empty part is valid.
    if (in.bad()) co_return Fail(Errorf("read {}: read error", path));
    // Only the last path component is sent, so the application does not see the local directory.
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(field) + "\"; filename=\"" +
            quoted(std::filesystem::path(path).filename().string()) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content.str() + "\r\n";
  }
  // The closing delimiter carries two extra dashes and is written even when there are no parts.
  form += "--" + boundary + "--\r\n";
  const int64_t length = static_cast<int64_t>(form.size());
  std::shared_ptr<http::Body> body = http::StringBody(std::move(form));
  co_return co_await Post(env, "POST", "multipart/form-data; boundary=" + boundary, body.get(), length);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
