// The coroutine type of the runtime. Headers that declare coroutines include only this file;
// sockets, timers, strands and channels stay in sources and in the primitives' own headers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vorel::runtime {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace vorel::runtime
