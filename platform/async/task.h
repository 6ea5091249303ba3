// The coroutine type of this layer: Asio's awaitable, through its light header
// only (no sockets, no reactor), so that handlers can await Asio operations
// directly while headers that name it stay cheap to include.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace orvak::async {

// GCC 12 mishandles temporaries of a conditional expression inside a co_await
// expression (they are freed twice): compute such values into a local first.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// A point in time after which I/O fails; the zero value means no deadline.
using Deadline = std::chrono::steady_clock::time_point;

}  // namespace orvak::async
