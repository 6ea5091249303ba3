// Error values: a cheap shared handle (null means success) carrying a message,
// an optional wrapped cause, an optional kind and an optional typed detail.
// Errors never cross module boundaries as exceptions.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvak {

// An error kind is identified by its address; define one per sentinel as
// `inline constexpr ErrorKind kFoo{"foo"};`.
struct ErrorKind {
  const char* name;
};

// Extra typed data an error may carry (an exit status, an HTTP status, a
// syntax error's offset). Found through the chain with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // success

  // A new error with the given text.
  static Error New(std::string message, const ErrorKind* kind = nullptr,
                   std::shared_ptr<const ErrorDetail> detail = nullptr);
  // An error of a kind whose text is the kind's name.
  static Error Of(const ErrorKind& kind);
  // A new error whose text is `message` (usually already holding the cause's
  // text) and which keeps `cause` reachable for Is() and As().
  static Error Wrap(Error cause, std::string message, const ErrorKind* kind = nullptr,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped cause; success when there is none.
  Error cause() const;
  // The kind of this error alone (not its causes).
  const ErrorKind* kind() const;

  // Whether this error or any error it wraps has the kind.
  bool Is(const ErrorKind& kind) const;
  // The first detail of type T along the chain, or null.
  template <class T>
  const T* As() const;
  // The detail of this error alone (not its causes), or null.
  const ErrorDetail* detail() const;

  bool operator==(const Error& o) const { return rep_ == o.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  Error cause;
  const ErrorKind* kind = nullptr;
  std::shared_ptr<const ErrorDetail> detail;
};

template <class T>
const T* Error::As() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.rep_.get()) {
    if (auto* d = dynamic_cast<const T*>(r->detail.get())) return d;
  }
  return nullptr;
}

// Lets test frameworks print errors.
std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Formats a new error: Errorf("module not registered: {}", id).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
// Formats a message and wraps `cause`: Wrapf(err, "provision {}: {}", id, err).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// A programming error met at start-up (a registration fault, malformed field
// metadata): prints the message and ends the process.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace orvak

template <>
struct fmt::formatter<orvak::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvak::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
