// The coroutine type of this layer, the one of platform/net.
#pragma once

#include "platform/net/task.h"

namespace orvak::http {

using net::Deadline;
using net::Task;

}  // namespace orvak::http
