/*
 * Gives the optional response operations a default that refuses with kNotSupported, and passes a
 * wrapper's awaitable operations to the writer it wraps. A caller going through wrappers thus gets
 * the innermost writer's answer, unless a wrapper overrides the operation.
 */
#include "platform/http/response_writer.h"

namespace orvak::http {

Task<Error> ResponseWriter::Flush() { co_return Error::Of(kNotSupported); }
Task<Result<Hijacked>> ResponseWriter::Hijack() { co_return Fail(Error::Of(kNotSupported)); }
Error ResponseWriter::Push(std::string_view, const PushOptions&) { return Error::Of(kNotSupported); }
Error ResponseWriter::SetReadDeadline(Deadline) { return Error::Of(kNotSupported); }
Error ResponseWriter::SetWriteDeadline(Deadline) { return Error::Of(kNotSupported); }
Error ResponseWriter::EnableFullDuplex() { return Error::Of(kNotSupported); }
Error ResponseWriter::Abort() { return Error::Of(kNotSupported); }
Task<Error> ResponseWriter::SendFile(int, int64_t, int64_t) { co_return Error::Of(kNotSupported); }

// Forwarding coroutines return the inner awaitable directly: no extra frame.
Task<Error> ResponseWriterWrapper::Write(std::string_view data) { return w_->Write(data); }
Task<Error> ResponseWriterWrapper::Flush() { return w_->Flush(); }
Task<Result<Hijacked>> ResponseWriterWrapper::Hijack() { return w_->Hijack(); }
Task<Error> ResponseWriterWrapper::SendFile(int fd, int64_t offset, int64_t count) {
  return w_->SendFile(fd, offset, count);
}

}  // namespace orvak::http
