// The client side of FastCGI 1.0 over one open connection, responder role,
// one request per connection: begin-request, the environment as
// name-value pairs, the request body on standard input, then standard
// output read back as an HTTP response head and body. Standard error is
// collected apart and logged when the body is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "platform/base/error.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/task.h"
#include "platform/net/conn.h"
#include "modules/orvakhttp/reverseproxy/fastcgi/record.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

using http::Task;

// The CGI environment of one request, by variable name.
using envVars = std::map<std::string, std::string, std::less<>>;

class client;

// A buffer from the worker's kept ones, empty, given back at its end: the
// records of a request, or its body's chunks, without an allocation each.
class recordBuffer {
 public:
  recordBuffer();
  ~recordBuffer();
  recordBuffer(const recordBuffer&) = delete;
  recordBuffer& operator=(const recordBuffer&) = delete;
  std::string& operator*() const { return *buf_; }
  std::string* operator->() const { return buf_.get(); }

 private:
  std::unique_ptr<std::string> buf_;
};

// A request's begin-request record and its environment, encoded into `buf`
// as the pairs are added: each pair whole within one params record of at
// most kMaxWrite content bytes (a value too long for any record is cut to
// fit with its name), the records padded to 8. Nothing is sent.
class paramsWriter {
 public:
  // Appends the begin-request record (the responder role, FCGI_KEEP_CONN
  // clear) and opens the first params record.
  paramsWriter(std::string& buf, uint16_t reqID);

  // A name too long for any record fails the request: the first such error
  // is kept for error(), and the pair is left out.
  void add(std::string_view name, std::string_view value);
  // Completes the open record and appends the empty one that ends the
  // params stream.
  void finish();
  const orvak::Error& error() const { return err_; }

 private:
  void open();
  void complete();

  std::string& buf_;
  uint16_t reqID_;
  size_t open_;  // where the record being filled starts in buf_
  orvak::Error err_;
};

// Writes one record stream. `buf` holds the records not yet sent, the last
// of them possibly still being filled: several small records go out in one
// write, and each record always goes out whole in one write.
class streamWriter {
 public:
  streamWriter(client& c, std::string& buf) : c(c), buf(buf) {}

  void setType(uint8_t t) { recType = t; }
  // One whole record of `content` (at most kMaxWrite bytes).
  void writeRecord(uint8_t type, std::string_view content);
  // Appends to the stream, in records of at most kMaxWrite content bytes.
  Task<Result<size_t>> Write(std::string_view p);
  // Completes the record being filled; sends what is buffered once it makes
  // a full record's worth.
  Task<orvak::Error> Flush();
  // Flush, then the empty record that ends the stream.
  Task<orvak::Error> FlushStream();
  // Sends everything buffered.
  Task<orvak::Error> send();
  // Sends the completed records ahead of the one being filled, so that the
  // application has them while the request body is awaited.
  Task<orvak::Error> sendCompleted();

 private:
  void openRecord();
  void completeRecord();

  client& c;
  std::string& buf;
  uint8_t recType = 0;
  // Where the record being filled starts in buf; npos when none is.
  size_t open_ = std::string::npos;
};

// The record being read.
struct record {
  header h;
  size_t lr = 0;       // content bytes not yet read
  size_t padding = 0;  // padding bytes still to skip
};

// Reads the standard-output stream; standard-error records met on the way
// are collected into `stderr`.
class streamReader {
 public:
  explicit streamReader(std::shared_ptr<net::Conn> rwc) : rwc_(std::move(rwc)) {}
  ~streamReader();
  streamReader(const streamReader&) = delete;
  streamReader& operator=(const streamReader&) = delete;

  // At least one byte of standard output, or kEOF at the end-request record
  // or at a clean end of the connection between records.
  Task<Result<size_t>> Read(std::span<char> p);
  const std::string& stderrOutput() const { return stderr_; }

 private:
  // Moves to the next record's header (record::fill).
  Task<orvak::Error> fill();
  // From the connection, through a small buffer; kEOF at its end.
  Task<Result<size_t>> readRaw(std::span<char> p);
  Task<orvak::Error> readFullRaw(std::span<char> p);
  Task<orvak::Error> skipRaw(size_t n);

  std::shared_ptr<net::Conn> rwc_;
  record rec;
  std::string stderr_;
  // From the worker's kept buffers, and back there.
  std::unique_ptr<std::string> in_;
  size_t inPos_ = 0, inLen_ = 0;
  bool ended_ = false;
};

// A 4096-byte buffered reader over the standard-output stream.
class bufReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit bufReader(streamReader& src);
  ~bufReader();
  bufReader(const bufReader&) = delete;
  bufReader& operator=(const bufReader&) = delete;

  Task<Result<size_t>> Read(std::span<char> p);
  // One line without its line ending; the unterminated rest at the end of
  // the stream; kEOF once nothing is left.
  Task<Result<std::string>> readLine();
  // A MIME-style header block (readMIMEHeader).
  Task<orvak::Error> readHead(http::Header& out);

 private:
  Task<orvak::Error> refill();

  streamReader& src_;
  // kSize bytes, from the worker's kept buffers.
  std::unique_ptr<std::string> buf_;
  char* data_;
  size_t r_ = 0, w_ = 0;
};

// Decodes a chunked body.
class chunkedReader {
 public:
  explicit chunkedReader(bufReader& src) : src_(src) {}
  Task<Result<size_t>> Read(std::span<char> p);

 private:
  bufReader& src_;
  uint64_t left_ = 0;  // of the current chunk
  bool inChunk_ = false;
  bool done_ = false;
};

// The response body: reads come from the buffered reader (through the
// chunked decoder when the application sent a chunked body). Close logs the
// collected standard error and closes the connection.
class clientCloser final : public http::Body {
 public:
  clientCloser(std::shared_ptr<net::Conn> rwc, std::unique_ptr<streamReader> r, Logger logger);
  ~clientCloser() override;

  Task<Result<size_t>> Read(std::span<char> buf) override;
  orvak::Error Close() override;

  bufReader& buffered() { return *br_; }
  void useChunked() { chunked_ = std::make_unique<chunkedReader>(*br_); }
  int status = 0;

 private:
  std::shared_ptr<net::Conn> rwc;
  std::unique_ptr<streamReader> r;
  std::unique_ptr<bufReader> br_;
  std::unique_ptr<chunkedReader> chunked_;
  Logger logger;
  bool closed_ = false;
};

// One exchange on one connection.
class client {
 public:
  // `logger` carries the request's fields; it logs the standard error only
  // when `stderr` is set.
  client(std::shared_ptr<net::Conn> rwc, uint16_t reqID, bool stderr, Logger logger)
      : rwc(std::move(rwc)), reqID(reqID), stderr(stderr), logger(std::move(logger)) {}

  // Writes the whole request and returns the reader of the response.
  // CONTENT_LENGTH must be an unsigned decimal number: otherwise a handler
  // error of status 411, before anything is written.
  Task<Result<std::unique_ptr<streamReader>>> Do(const envVars& env, http::Body* body);
  // Do, then the response head. On success the body owns the connection.
  Task<Result<http::ClientResponse>> Request(const envVars& env, http::Body* body);
  // The same for a request whose begin-request and params records `params`
  // holds already (finished), `contentLength` the CONTENT_LENGTH among
  // them. The records and the request body's go out in one write when the
  // body is empty.
  Task<Result<http::ClientResponse>> Request(std::string& records, const paramsWriter& params,
                                             std::string_view contentLength, http::Body* body);

  // The request methods: each sets REQUEST_METHOD and CONTENT_LENGTH (and
  // Post CONTENT_TYPE) in `env`, then sends the request.
  Task<Result<http::ClientResponse>> Get(envVars& env, http::Body* body, int64_t length);
  Task<Result<http::ClientResponse>> Head(envVars& env);
  Task<Result<http::ClientResponse>> Options(envVars& env);
  Task<Result<http::ClientResponse>> Post(envVars& env, std::string_view method, std::string_view bodyType,
                                          http::Body* body, int64_t length);
  // An URL-encoded form, keys sorted.
  Task<Result<http::ClientResponse>> PostForm(envVars& env, const std::map<std::string, std::vector<std::string>>& values);
  // A multipart form: the values, then each file (field name to path) as a
  // file part. The form is built in memory before anything is sent.
  Task<Result<http::ClientResponse>> PostFile(envVars& env, const std::map<std::string, std::vector<std::string>>& values,
                                              const std::map<std::string, std::string>& files);

  // Absolute deadlines from now; zero does nothing.
  orvak::Error SetReadTimeout(std::chrono::nanoseconds d);
  orvak::Error SetWriteTimeout(std::chrono::nanoseconds d);

 private:
  friend class streamWriter;
  // Appends the standard-input records to `records` and sends them.
  Task<Result<std::unique_ptr<streamReader>>> send(std::string& records, http::Body* body);
  // The response head.
  Task<Result<http::ClientResponse>> respond(std::unique_ptr<streamReader> r);

  std::shared_ptr<net::Conn> rwc;
  uint16_t reqID;
  bool stderr;
  Logger logger;
};

// The variables a request method of client puts over the environment.
struct methodVars {
  std::string_view method;         // REQUEST_METHOD
  std::string_view contentLength;  // CONTENT_LENGTH
  std::optional<std::string_view> contentType;  // CONTENT_TYPE, by Post only
  // Whether `name` is one of them.
  bool sets(std::string_view name) const {
    return name == "REQUEST_METHOD" || name == "CONTENT_LENGTH" || (contentType && name == "CONTENT_TYPE");
  }
};

// Post's REQUEST_METHOD: `method` in upper case; POST for none or GET.
std::string postMethodName(std::string_view method);

// A signed decimal 64-bit number (a Content-Length field), 0 when empty or
// not one.
int64_t parseIntOrZero(std::string_view s);

// Reads a MIME-style header block (through its empty line, or to the end of
// the stream) into `out`, names in canonical form.
Task<orvak::Error> readMIMEHeader(bufReader& br, http::Header& out);

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
