// The unary fast path: a whole pooled call (acquire, write, read to the trailer, return the
// stream) at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/exchange/parked_frames.h"
#include "core/src/lib/stream/stream.h"
#include "core/src/pool/acquire_error.h"
#include "core/src/pool/pool_key.h"
#include "platform/base/error.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task.h"

namespace vorel::exchange {

struct FastPathReply {
  std::vector<uint8_t> response;  // the first retained frame's payload; empty when none came
  uint8_t response_flags = 0;
  std::vector<uint8_t> trailer;
};
// A failure of the fast path: the pool's, or the exchange's (MeshError texts).
using FastPathError = std::variant<pool::AcquireError, Error>;

// Acquires a pooled stream of `key`, writes `request_pair` whole, reads frames up to the
// trailer (frames with bit 0x08 and any after the first retained are skipped) and returns the
// stream to the pool. Every failure after the acquire discards the stream, and so does a
// cancellation: a stream left in the middle of an exchange is never handed to the next call.
runtime::Task<std::expected<FastPathReply, FastPathError>> unary_fast_path(
    connection::RpcConnection connection, pool::PoolKey key, std::vector<uint8_t> request_pair);

// The fast path's first half when it needs no wait (an idle pooled stream whose send buffer
// takes `request_pair` whole): the lease with the request written. nullopt when it would wait;
// nothing was taken or written then. Continue with `finish_fast_path`.
std::optional<std::expected<connection::StreamLease, FastPathError>> try_start_fast_path(
    const connection::RpcConnection& connection, const pool::PoolKey& key,
    const std::vector<uint8_t>& request_pair);

// The fast path's second half: reads to the trailer and returns the stream to the pool.
runtime::Task<std::expected<FastPathReply, FastPathError>> finish_fast_path(
    connection::StreamLease lease);

using FastPathOutcome = std::expected<FastPathReply, FastPathError>;

// `finish_fast_path` without a task while the reply's frames arrive whole (see ParkedFrames);
// the three-read path takes over where they cannot be. `done` gets the outcome on a runtime
// thread, or on the calling one when the reply is already there. Stopping the returned reader
// abandons the exchange and discards the stream.
std::shared_ptr<ParkedFrames> park_fast_path(connection::StreamLease lease,
                                             std::function<void(FastPathOutcome)> done);

// The whole fast path for a call that found no idle stream, without a task while it waits: at
// the key's maximum the call queues in the pool (a returned stream comes straight to the oldest
// waiter), then writes its request and parks on the reply as park_fast_path does. Where that
// cannot go on without a task (a free slot to open a stream in, a stream that cannot take the
// request at once) unary_fast_path takes over. `done` gets the outcome on a runtime thread.
class FastPathWait : public std::enable_shared_from_this<FastPathWait> {
 public:
  static std::shared_ptr<FastPathWait> start(connection::RpcConnection connection,
                                             pool::PoolKey key, std::vector<uint8_t> request_pair,
                                             std::function<void(FastPathOutcome)> done);
  // Abandons the call: withdraws its wait, stops its reply (discarding the stream) or aborts
  // its task.
  void stop();

  FastPathWait(connection::RpcConnection connection, pool::PoolKey key,
               std::vector<uint8_t> request_pair, std::function<void(FastPathOutcome)> done);

 private:
  void woken(connection::StreamWake wake);
  // Hands the rest to unary_fast_path (from the acquire, or from a lease's write). REQUIRES:
  // mutex_ held.
  void run_task_locked(std::optional<connection::StreamLease> lease);

  const connection::RpcConnection connection_;
  const pool::PoolKey key_;
  const std::vector<uint8_t> request_;
  const std::function<void(FastPathOutcome)> done_;
  std::mutex mutex_;
  bool stopped_ = false;                             // guarded by mutex_
  std::shared_ptr<connection::StreamWaiter> waiter_;  // guarded by mutex_; while queued
  std::shared_ptr<ParkedFrames> reply_;               // guarded by mutex_; once written
  std::optional<runtime::AbortHandle> task_;          // guarded by mutex_; on the task path
};

}  // namespace vorel::exchange
