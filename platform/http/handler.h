// Handlers: coroutines that answer a request through a response writer and
// return an error the layer above maps to a response.
#pragma once

#include <functional>
#include <utility>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/task.h"

namespace orvak::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Error> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A handler made of a function (a coroutine lambda; its captures live as
// long as the HandlerFunc).
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<Task<Error>(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  Task<Error> ServeHTTP(ResponseWriter& w, Request& r) override { return f_(w, r); }

 private:
  Func f_;
};

}  // namespace orvak::http
