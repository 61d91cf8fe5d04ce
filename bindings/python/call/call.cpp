// VorelCall: the client's handle on one call's stream (a pooled lease for unary calls, a
// dedicated stream for streaming calls), the single-crossing unary fast path, the exception
// raised when a pooled stream cannot be acquired, and the result codes of `recv_frame`.
#include <mutex>
#include <optional>
#include <variant>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/parked.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/net/net.h"
#include "bindings/python/registration.h"
#include "core/src/framing/frame.h"
#include "core/src/lib/connection/connection_pool.h"
#include "core/src/lib/exchange/call_exchange.h"
#include "platform/runtime/time.h"

namespace vorel::py {
namespace {

using runtime::Task;

// These codes are the third item of the tuple recv_frame resolves to, and register_call exports
// them under the same names, so Python code can compare against the constants.
inline constexpr long RECV_OK = 0;
inline constexpr long RECV_END_OF_STREAM = 1;
inline constexpr long RECV_TIMEOUT = 2;

// A pooled lease, or both halves of a dedicated streaming stream that no pool counts.
using CallStream = std::variant<connection::StreamLease, connection::SharedStreamPair>;

// The handle's slot. Emptied by release/discard, never filled again. The lock is held only to
// copy the halves or to empty the slot, never across a read or a write.
struct CallSlot {
  std::mutex mutex;
  // An empty optional means the call was released or discarded; send_frame and recv_frame then
  // raise instead of starting an operation.
  std::optional<CallStream> stream;  // guarded by mutex
  // A frame was sent and its call's trailer not read yet: a stream in that state must not be
  // returned to the pool when the handle is collected.
  bool exchange_open = false;  // guarded by mutex

  // Returns a copy of the shared pair, so the caller can use the streams after the lock is gone,
  // even if the slot is emptied in the meantime. For a lease this does not take the stream out of
  // the slot.
  std::optional<connection::SharedStreamPair> halves() {
    std::lock_guard lock(mutex);
    if (!stream) return std::nullopt;
    if (auto* lease = std::get_if<connection::StreamLease>(&*stream)) return lease->stream();
    return std::get<connection::SharedStreamPair>(*stream);
  }
  std::optional<CallStream> take() {
    std::lock_guard lock(mutex);
    std::optional<CallStream> taken = std::move(stream);
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset,
    // halves() would still see a stream and a terminated call would look alive.
    stream.reset();
    // The stream is handed out and not destroyed here, so the work done when a lease goes away
    // happens in the caller, after the lock is released.
    return taken;
  }
  // Runs when the last owner of the slot is gone, so it needs no lock. Example: a request was sent
  // and the handle collected before the trailer was read; exchange_open is still true and the
  // lease is discarded. Had the trailer been read, the lease would go back to its pool as it is
  // destroyed. A dedicated pair is just dropped.
  ~CallSlot() {
    if (stream && exchange_open) {
      if (auto* lease = std::get_if<connection::StreamLease>(&*stream)) lease->discard();
    }
  }
};
using CallBox = std::shared_ptr<CallSlot>;

// Declared ahead because new_call needs the type, while the type's spec needs the method table,
// whose functions in turn lead to new_call.
PyTypeObject* call_type();

// GIL: held. The new slot starts with exchange_open false, since nothing has been sent through
// this handle. If there is no type, the stream is dropped together with the parameter.
PyObject* new_call(CallStream stream) {
  PyTypeObject* type = call_type();
  if (type == nullptr) return nullptr;
  auto slot = std::make_shared<CallSlot>();
  slot->stream.emplace(std::move(stream));
  return box(type, std::move(slot));
}

// StreamAcquireError("REASON: text") with the `reason` attribute. GIL: held.
PyObject* raise_acquire_error(const pool::AcquireError& error) {
  PyObject* type = exception_types().stream_acquire_error;
  const std::string message = std::string(error.reason()) + ": " + error.display();
  Ref instance = Ref::steal(PyObject_CallFunction(type, "s", message.c_str()));
  if (!instance) return nullptr;
  Ref reason = Ref::steal(PyUnicode_FromString(error.reason()));
  // If the attribute cannot be made or set, the exception from that failure is the one left
  // pending, and the half-made instance is dropped.
  if (!reason || PyObject_SetAttrString(instance.get(), "reason", reason.get()) < 0) return nullptr;
  // PyErr_SetObject takes its own reference, so the Ref may release the instance. The nullptr that
  // follows is the usual "exception set" result, which lets a builder return this call directly.
  PyErr_SetObject(type, instance.get());
  return nullptr;
}

// The error is kept in the closure and becomes a Python exception only when the builder runs,
// because raising it needs the GIL.
PyBuilder acquire_error_result(pool::AcquireError error) {
  return [error = std::move(error)]() { return raise_acquire_error(error); };
}

// --- Static constructors -----------------------------------------------------------------------

Task<PyBuilder> acquire_operation(connection::RpcConnection connection, pool::PoolKey key) {
  // The lease is moved into the builder and from there into the handle. The lambda is mutable for
  // that second move, so it can produce a handle only once. If it is never run, the lease goes
  // away with the closure.
  auto lease = co_await connection.acquire_stream(std::move(key));
  if (!lease) co_return acquire_error_result(lease.error());
  co_return [lease = std::move(*lease)]() mutable { return new_call(std::move(lease)); };
}

Task<PyBuilder> acquire_streaming_operation(connection::RpcConnection connection) {
  auto opened = co_await connection.open_bi();
  // A failure to open is reported through mesh_error_result and not as StreamAcquireError, since
  // no pool is involved.
  if (!opened) co_return mesh_error_result(opened.error());
  // The halves are put behind shared pointers to match the form a lease gives, so the methods need
  // not know which kind of stream they have.
  connection::SharedStreamPair pair{
      std::make_shared<stream::CoreSendStream>(std::move(opened->send)),
      std::make_shared<stream::CoreRecvStream>(std::move(opened->recv))};
  co_return [pair = std::move(pair)]() mutable { return new_call(std::move(pair)); };
}

// Used by each of the fast path's routes, so they give the same tuple and exceptions. An
// AcquireError becomes StreamAcquireError; the other alternative is an Error and goes to
// mesh_error_result.
PyBuilder fast_path_result(std::expected<exchange::FastPathReply, exchange::FastPathError> reply) {
  if (!reply) {
    if (auto* acquire = std::get_if<pool::AcquireError>(&reply.error())) {
      return acquire_error_result(*acquire);
    }
    return mesh_error_result(std::get<Error>(reply.error()));
  }
  return [reply = std::move(*reply)]() -> PyObject* {
    Ref response = Ref::steal(to_py_bytes(reply.response));
    Ref trailer = Ref::steal(to_py_bytes(reply.trailer));
    if (!response || !trailer) return nullptr;
    // The "O" format adds references of its own, so the Refs can drop theirs. The flags are those
    // of the response frame; the trailer comes as bytes alone.
    return Py_BuildValue("(OiO)", response.get(), int(reply.response_flags), trailer.get());
  };
}

// Awaits the reply parked on the stream. Cancelling the future abandons the exchange (and the
// stream).
PyObject* await_parked_reply(connection::StreamLease lease, LoopFuture target) {
  // The lease is captured by reference and moved only when the lambda runs, so this function can
  // still reach it if await_parked fails.
  PyObject* future = await_parked(
      std::move(target),
      [&lease](auto deliver) {
        return exchange::park_fast_path(std::move(lease), std::move(deliver));
      },
      fast_path_result);
  if (future == nullptr) lease.discard();  // the request is written: the stream is mid-exchange
  return future;
}

using Connection = Instance<connection::RpcConnection>;

// The session id is turned into a pool key at the call, and the connection is copied into the
// coroutine, so the task does not depend on the Python object staying alive.
PyObject* acquire(Connection conn, uint32_t session_id) {
  return to_awaitable(acquire_operation(*conn, pool::key_for_session(session_id)));
}

PyObject* acquire_streaming(Connection conn) {
  return to_awaitable(acquire_streaming_operation(*conn));
}

PyObject* unary_fast_path(Connection conn, uint32_t session_id, ByteArg request_pair) {
  auto key = pool::key_for_session(session_id);
  auto request = request_pair.to_vector();
  auto target = new_loop_future();
  if (!target) return nullptr;
  // With an idle pooled stream the request is written here; only the reply is awaited.
  if (auto started = exchange::try_start_fast_path(*conn, key, request)) {
    if (!*started) {
      return ready_awaitable(fast_path_result(std::unexpected(started->error())),
                             std::move(*target));
    }
    return await_parked_reply(std::move(**started), std::move(*target));
  }
  // No idle stream: the call waits for one, and then for its reply, without a task.
  return await_parked<exchange::FastPathOutcome, exchange::FastPathWait>(
      std::move(*target),
      [&](auto deliver) {
        return exchange::FastPathWait::start(*conn, std::move(key), std::move(request),
                                             std::move(deliver));
      },
      fast_path_result);
}

// --- Methods ------------------------------------------------------------------------------------

Task<PyBuilder> send_operation(stream::CoreSendStream send, std::vector<uint8_t> frame) {
  // `frame` is a by-value parameter, so the bytes stay in the coroutine's frame for as long as the
  // write is pending.
  auto written = co_await send.write_all(frame);
  if (!written) co_return mesh_error_result(written.error());
  co_return none_result();
}

// A timeout and an end of stream both carry an empty payload and zero flags, so only `kind` tells
// them from an empty frame: a timeout gives (b"", 0, 2), an empty frame without flags (b"", 0, 0).
PyBuilder recv_result(std::vector<uint8_t> payload, uint8_t flags, long kind) {
  return [payload = std::move(payload), flags, kind]() -> PyObject* {
    Ref bytes = Ref::steal(to_py_bytes(payload));
    return bytes ? Py_BuildValue("(Oil)", bytes.get(), int(flags), kind) : nullptr;
  };
}

// Holding the slot by value keeps it alive while the read is pending, so ~CallSlot cannot run
// under it even if Python drops the handle.
Task<PyBuilder> recv_operation(CallBox slot, stream::CoreRecvStream recv, uint32_t timeout_ms) {
  std::optional<stream::FrameResult> outcome;
  auto read = [&recv] {
    return recv.read_frame(framing::MAX_FRAME_SIZE, framing::FrameReader::kCallStream);
  };
  // Zero means wait without a limit, which is why RECV_TIMEOUT can come only from the other
  // branch.
  if (timeout_ms == 0) {
    outcome = co_await read();
  } else {
    // A read that times out leaves the bytes of a frame it read in part buffered for the next.
    outcome = co_await runtime::with_timeout(std::chrono::milliseconds(timeout_ms), read());
    // The outer optional is empty only after a timeout. exchange_open is left as it was, because
    // the call is still under way.
    if (!outcome) co_return recv_result({}, 0, RECV_TIMEOUT);
  }
  // The inner result failed. Only a malformed frame is raised as an error; every other read
  // failure is reported to Python as the end of the stream.
  if (!*outcome) {
    if (outcome->error().malformed) co_return mesh_error_result(std::move(outcome->error().error));
    co_return recv_result({}, 0, RECV_END_OF_STREAM);
  }
  // The first star unwraps the optional, the second the read result. The pointer stays valid
  // because `outcome` lives until the coroutine returns.
  auto* frame = &**outcome;
  // The trailer itself is still returned with RECV_OK; Python recognises it by its flags.
  if (frame->flags & framing::FLAG_TRAILER) {
    std::lock_guard lock(slot->mutex);
    slot->exchange_open = false;  // the call is over: the stream is at a call boundary
  }
  co_return recv_result(std::move(frame->payload), frame->flags, RECV_OK);
}

PyObject* send_frame(const CallBox& slot, ByteArg frame_bytes) {
  auto halves = slot->halves();
  // Raised by the call itself, before any awaitable exists.
  if (!halves) return raise(PyExc_RuntimeError, "call already terminated");
  {
    std::lock_guard lock(slot->mutex);
    // Set before the write starts, since even a partly written frame leaves the stream in the
    // middle of a call. A failed write does not clear it, so collecting the handle then discards
    // the lease.
    slot->exchange_open = true;
  }
  // The streams were copied out of the slot under the lock, and the frame's bytes are copied here,
  // so the write needs neither the slot nor the caller's buffer.
  return to_awaitable(send_operation(*halves->send, frame_bytes.to_vector()));
}

PyObject* recv_frame(const CallBox& slot, uint32_t timeout_ms) {
  auto halves = slot->halves();
  if (!halves) return raise(PyExc_RuntimeError, "call already terminated");
  return to_awaitable(recv_operation(slot, *halves->recv, timeout_ms));
}

void release(const CallBox& slot) {
  // Does not look at exchange_open, and the emptied slot gives ~CallSlot nothing to act on. The
  // caller must therefore have read the trailer first. A second call finds the slot empty and does
  // nothing.
  slot->take();  // a lease returns to its pool as it goes
}

void discard(const CallBox& slot) {
  auto taken = slot->take();
  if (taken) {
    // Marks the lease before `taken` is destroyed; otherwise its destruction would return the
    // stream to the pool. A dedicated pair needs no mark, as it belongs to no pool.
    if (auto* lease = std::get_if<connection::StreamLease>(&*taken)) lease->discard();
  }
}

// The static entries take a connection and lead to new handles or a finished reply; the others
// work on the slot of an existing handle.
PyMethodDef call_methods[] = {
    static_method<"acquire(conn, session_id)", acquire>(
        "Acquire a call handle from the connection's per-connection\n"
        "multiplexed-stream pool. `session_id == 0` selects the SHARED\n"
        "pool; any non-zero value selects the session pool keyed by that\n"
        "id. Raises `StreamAcquireError` on pool/quic/transport failure."),
    static_method<"acquire_streaming(conn)", acquire_streaming>(
        "Open a dedicated bidirectional stream for a streaming call, outside the pool."),
    static_method<"unary_fast_path(conn, session_id, request_pair)", unary_fast_path>(
        "One crossing instead of four for header, request, response and trailer: acquire a pooled\n"
        "stream, write `request_pair` (header frame + request frame), read up to the trailer and\n"
        "return the stream. Returns (response_bytes, response_flags, trailer_bytes)."),
    method<"send_frame(frame_bytes)", send_frame>(
        "Write already-framed bytes (one or more whole frames) on the call's stream."),
    method<"recv_frame(timeout_ms=0)", recv_frame>(
        "Read one frame: (payload, flags, kind) with kind RECV_OK, RECV_END_OF_STREAM or\n"
        "RECV_TIMEOUT (only when timeout_ms > 0)."),
    method<"release(/)", release>("Success path. Drops the pool handle so its RAII return-to-pool\n"
                                  "fires. After release, send/recv on this call raise\n"
                                  "`RuntimeError: call already terminated`.\n\n"
                                  "MUST NOT be called while a concurrent `send_frame` or\n"
                                  "`recv_frame` is in flight on this call"),
    method<"discard(/)", discard>(
        "Error path. Poisons the pool handle so the underlying stream is\n"
        "dropped (not returned to the pool) and the pool slot is freed.\n"
        "Parked waiters on the same key are woken with a retry signal."),
    kEndOfMethods,
};

// What is boxed is the shared pointer, so deallocating the Python object drops one reference, and
// a pending recv_operation can keep the slot beyond that.
PyType_Slot call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CallBox>)},
    {Py_tp_methods, call_methods},
    {Py_tp_doc, const_cast<char*>("Client-side per-call handle. Wraps either a pool-backed stream\n"
                                  "(unary) or a dedicated streaming substream (server/client/bidi).")},
    {0, nullptr},
};

PyType_Spec call_spec = {
    "vorel.VorelCall", sizeof(Box<CallBox>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, call_slots};
TypeCell call_cell(&call_spec);

// Defined after call_cell, which completes the circle opened by the declaration near the top.
PyTypeObject* call_type() { return call_cell.get(); }

}  // namespace

int register_call(PyObject* module) {
  // Each step returns at once on failure, leaving its exception in place for the import to report.
  if (call_cell.add_to(module) < 0) return -1;
  if (add_object(module, "StreamAcquireError", exception_types().stream_acquire_error) < 0) return -1;
  if (PyModule_AddIntConstant(module, "RECV_OK", RECV_OK) < 0) return -1;
  if (PyModule_AddIntConstant(module, "RECV_END_OF_STREAM", RECV_END_OF_STREAM) < 0) return -1;
  return PyModule_AddIntConstant(module, "RECV_TIMEOUT", RECV_TIMEOUT);
}

}  // namespace vorel::py
