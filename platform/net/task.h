// The coroutine type and deadline of the I/O layers: the runtime's own.
#pragma once

#include "platform/async/task.h"

namespace orvak::net {

using async::Deadline;
using async::Task;

}  // namespace orvak::net
