// The coroutine type of the runtime. Headers that declare coroutines include only this file;
// sockets, timers, strands and channels stay in sources and in the primitives' own headers.
//
// Compiler pitfall (g++ 12, verified): inside a coroutine, a braced aggregate holding a
// temporary with a destructor, built within a co_await expression, is destroyed twice
// (`co_await f(Agg{1, std::string("x")})` corrupts the heap). Name such values first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vorel::runtime {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace vorel::runtime
