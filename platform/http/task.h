// The coroutine type and deadline handlers see: the runtime's own.
#pragma once

#include "platform/async/task.h"

namespace orvak::http {

using async::Deadline;
using async::Task;

}  // namespace orvak::http
