// The coroutine type of the runtime. Headers that declare coroutines include only this file;
// sockets, timers, strands and channels stay in sources and in the primitives' own headers.
//
// Compiler pitfall (g++ 12, verified): inside a coroutine, an aggregate temporary with a
// non-trivial destructor that is built within a co_await expression is destroyed twice. That
// covers braced aggregates (`co_await f(Agg{1, std::string("x")})`, `co_await f({id, bytes})`)
// and lambdas capturing such values by copy (`co_await wait([ptr] {...})` drops a reference
// too many). Name such values before the co_await, or capture by reference.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vorel::runtime {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace vorel::runtime
