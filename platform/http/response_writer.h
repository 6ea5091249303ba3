// What a handler answers through. Every engine implements the basic
// operations; the optional capabilities default to kNotSupported, so code
// above the engines asks for them and copes with their absence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/errors.h"
#include "platform/http/header.h"
#include "platform/http/task.h"
#include "platform/net/conn.h"

namespace orvak::http {

struct PushOptions {
  std::string method = "GET";
  Header header;
};

// A connection taken over by a handler, with the bytes the engine had
// already read from the client beyond the request.
struct Hijacked {
  std::unique_ptr<net::Conn> conn;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header; changes after the final status was written have no
  // effect, except for declared trailers.
  virtual http::Header& Header() = 0;
  // Sends the status. 1xx statuses (but 101) are informational and go out at
  // once with the current header; they may repeat. The first other status is
  // final; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, first writing status 200 when none was written. Returns
  // once the engine has taken the bytes (into a bounded buffer or the wire).
  virtual Task<Error> Write(std::string_view data) = 0;
  // Takes `data` as Write would, when the engine can do so at once (a small
  // body that waits in its buffer for the response head): true when taken,
  // false when nothing was done and Write is needed. Spares a small response
  // the coroutine of a Write. Writers that observe or change the body keep
  // this default.
  virtual bool WriteBuffered(std::string_view) { return false; }
  // Sends what is buffered to the client.
  virtual Task<Error> Flush();

  // Optional capabilities.

  // Takes over the connection for another protocol (upgrades). A status
  // already written with WriteHeader (101) is sent first; after that the
  // writer and the request body are unusable.
  virtual Task<Result<Hijacked>> Hijack();
  // Server push of `target`.
  virtual Error Push(std::string_view target, const PushOptions& opts);
  virtual Error SetReadDeadline(Deadline d);
  virtual Error SetWriteDeadline(Deadline d);
  // Lets the handler read the request body while writing the response.
  virtual Error EnableFullDuplex();
  // Ends the response abruptly: the client sees it incomplete.
  virtual Error Abort();
  // Writes `count` bytes of the open file `fd` from `offset` as body, without
  // copying them through user space where the engine can.
  virtual Task<Error> SendFile(int fd, int64_t offset, int64_t count);
};

// Forwards every operation, capabilities included, to the wrapped writer;
// the base of writers that observe or change a response.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& w) : w_(&w) {}

  ResponseWriter& Unwrap() const { return *w_; }

  http::Header& Header() override { return w_->Header(); }
  void WriteHeader(int status) override { w_->WriteHeader(status); }
  Task<Error> Write(std::string_view data) override;
  Task<Error> Flush() override;
  Task<Result<Hijacked>> Hijack() override;
  Error Push(std::string_view target, const PushOptions& opts) override { return w_->Push(target, opts); }
  Error SetReadDeadline(Deadline d) override { return w_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return w_->SetWriteDeadline(d); }
  Error EnableFullDuplex() override { return w_->EnableFullDuplex(); }
  Error Abort() override { return w_->Abort(); }
  Task<Error> SendFile(int fd, int64_t offset, int64_t count) override;

 private:
  ResponseWriter* w_;
};

}  // namespace orvak::http
