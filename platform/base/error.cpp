#include "platform/base/error.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace orvak {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message, const ErrorKind* kind, std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  rep->detail = std::move(detail);
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Of(const ErrorKind& kind) { return New(kind.name, &kind); }

Error Error::Wrap(Error cause, std::string message, const ErrorKind* kind,
                  std::shared_ptr<const ErrorDetail> detail) {
  Error e = New(std::move(message), kind, std::move(detail));
  const_cast<Rep*>(e.rep_.get())->cause = std::move(cause);
  return e;
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

const ErrorKind* Error::kind() const { return rep_ ? rep_->kind : nullptr; }

const ErrorDetail* Error::detail() const { return rep_ ? rep_->detail.get() : nullptr; }

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const ErrorKind& k) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.rep_.get()) {
    if (r->kind == &k) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.message() : std::string("<nil>"));
}

void Fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace orvak
