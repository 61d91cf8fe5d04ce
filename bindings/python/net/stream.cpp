// MeshSendStream and MeshRecvStream: the two halves of a QUIC stream, with the server's
// single-crossing read_request / write_response, the frame reader, and session_unary_call.
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/parked.h"
#include "bindings/python/glue/shared_arg.h"
#include "bindings/python/net/internal.h"
#include "bindings/python/net/net.h"

namespace vorel::py {
namespace {

using runtime::Task;
using stream::CoreRecvStream;
using stream::CoreSendStream;

// Gives Python awaitable operations on the two halves of a QUIC stream, and a unary call that uses
// one of each. Most methods copy the stream handle into a coroutine, which awaits the core call
// and returns a PyBuilder, a callable that makes the Python result later. write_all,
// write_response and read_request first try to complete on the spot and go to the slower route
// only when the try gives no answer. stop() and the test observers answer directly, without an
// awaitable.
PyBuilder status_result(const Status& status) {
  return status ? none_result() : mesh_error_result(status.error());
}

// Separates bad input from transport trouble: a malformed frame raises ValueError with the error's
// text, while other failures become a mesh error.
PyBuilder frame_error_result(exchange::FrameReadError failure) {
  if (failure.malformed) return exception_result(PyExc_ValueError, failure.error.display());
  return mesh_error_result(std::move(failure.error));
}

PyObject* frame_tuple(const exchange::FrameBody& frame) {
  Ref payload = Ref::steal(to_py_bytes(frame.payload));
  // The flags are widened to int because "i" reads an int from the variable arguments. A payload
  // that could not be made passes the failure on as nullptr.
  return payload ? Py_BuildValue("(Oi)", payload.get(), int(frame.flags)) : nullptr;
}

// --- MeshSendStream ------------------------------------------------------------------------------

Task<PyBuilder> write_all_operation(stream::CoreSendStream send, SharedBytes data) {
  co_return status_result(co_await send.write_owned(std::move(data)));
}

Task<PyBuilder> finish_operation(stream::CoreSendStream send) {
  co_return status_result(co_await send.finish());
}

Task<PyBuilder> write_response_operation(stream::CoreSendStream send, SharedBytes response,
                                         std::vector<uint8_t> trailer) {
  co_return status_result(
      co_await exchange::write_response(std::move(send), std::move(response), std::move(trailer)));
}

Task<PyBuilder> stopped_operation(stream::CoreSendStream send) {
  // The result has two layers: the outer one holds a failure, the inner one an optional stop code.
  auto code = co_await send.stopped();
  if (!code) co_return mesh_error_result(code.error());
  co_return [code = *code]() -> PyObject* {
    // Tests whether a code is present, not its value, so a stop code of 0 comes back as the
    // integer 0 and only an absent code gives None.
    if (!code) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*code);
  };
}

Task<PyBuilder> set_priority_operation(stream::CoreSendStream send, int32_t priority) {
  co_return status_result(co_await send.set_priority(priority));
}

Task<PyBuilder> priority_operation(stream::CoreSendStream send) {
  auto priority = co_await send.priority();
  if (!priority) co_return mesh_error_result(priority.error());
  // The coroutine captures a plain integer and leaves making the Python object to the builder.
  co_return [priority = *priority] { return PyLong_FromLong(priority); };
}

PyObject* write_all(const stream::CoreSendStream& stream, ByteArg data) {
  stream::CoreSendStream send = stream;
  auto target = new_loop_future();
  if (!target) return nullptr;
  // Bytes that fit the send buffer are written here, without a runtime trip; large `bytes` are
  // kept as they are rather than copied.
  if (data.immutable_source() == nullptr || data.span().size() < kKeepWithoutCopy) {
    if (auto written = send.try_write_all(data.span())) {
      return ready_awaitable(status_result(*written), std::move(*target));
    }
  }
  auto shared = share_bytes(data, target->loop.get());
  if (!shared) return nullptr;
  if (shared->held()) {
    if (auto written = send.try_write_all({}, *shared, {}, false)) {
      return ready_awaitable(status_result(*written), std::move(*target));
    }
  }
  return to_awaitable(write_all_operation(std::move(send), std::move(*shared)), std::move(*target));
}

PyObject* write_response(const stream::CoreSendStream& stream, ByteArg response, ByteArg trailer) {
  stream::CoreSendStream send = stream;
  auto target = new_loop_future();
  if (!target) return nullptr;
  auto shared = share_bytes(response, target->loop.get());
  if (!shared) return nullptr;
  if (auto written = exchange::try_write_response(send, *shared, trailer.span())) {
    return ready_awaitable(status_result(*written), std::move(*target));
  }
  return to_awaitable(write_response_operation(std::move(send), std::move(*shared),
                                               trailer.to_vector()),
                      std::move(*target));
}

PyObject* set_priority(const stream::CoreSendStream& send, int32_t priority) {
  return to_awaitable(set_priority_operation(send, priority));
}

// The coroutine is a template argument, so each one yields a separate plain function that the
// method table can name.
template <Task<PyBuilder> (*operation)(stream::CoreSendStream)>
PyObject* send_awaitable(const stream::CoreSendStream& send) {
  // The operation takes its stream by value. A pending operation therefore holds its own handle
  // and does not need the Python object to stay alive.
  return to_awaitable(operation(send));
}

PyMethodDef send_methods[] = {
    method<"write_all(data)", write_all>("Write all bytes to the stream."),
    method<"finish()", send_awaitable<finish_operation>>(
        "Signal that no more data will be written."),
    method<"write_response(response_frame, trailer_frame)", write_response>(
        "Write response frame + trailer frame and finish the stream in one\n"
        "FFI crossing. For server-side unary dispatch."),
    method<"stopped()", send_awaitable<stopped_operation>>(
        "Complete with the peer's stop code, or None when the stream ended without a stop."),
    method<"set_priority(priority)", set_priority>(
        "Set this stream's send priority (higher = scheduled first; default 0).\n"
        "Lets a custom-ALPN app keep a control/audio lane ahead of bulk/video on a\n"
        "shared connection. Errors only if the stream is already closed."),
    method<"priority()", send_awaitable<priority_operation>>(
        "This stream's current send priority."),
    kEndOfMethods,
};

PyType_Slot send_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<stream::CoreSendStream>)},
    {Py_tp_methods, send_methods},
    {Py_tp_doc, const_cast<char*>("The send half of a QUIC stream.")},
    {0, nullptr},
};

// The box holds one handle to the send half. Deallocation destroys that handle, while coroutines
// already started keep theirs.
PyType_Spec send_spec = {"vorel.MeshSendStream", sizeof(Box<stream::CoreSendStream>), 0,
                         kNetObjectFlags, send_slots};
TypeCell send_type(&send_spec);

// --- MeshRecvStream ------------------------------------------------------------------------------

Task<PyBuilder> read_operation(stream::CoreRecvStream recv, size_t max_len) {
  auto chunk = co_await recv.read(max_len);
  if (!chunk) co_return mesh_error_result(chunk.error());
  co_return [chunk = std::move(*chunk)]() -> PyObject* {
    // An absent chunk means the end of the stream and becomes None, which keeps it apart from a
    // bytes object.
    if (!chunk) Py_RETURN_NONE;
    return to_py_bytes(*chunk);
  };
}

Task<PyBuilder> read_exact_operation(stream::CoreRecvStream recv, size_t n) {
  // Unlike read, this has no None case: the caller gets bytes or an error.
  auto bytes = co_await recv.read_exact(n);
  if (!bytes) co_return mesh_error_result(bytes.error());
  co_return [bytes = std::move(*bytes)] { return to_py_bytes(bytes); };
}

Task<PyBuilder> read_to_end_operation(stream::CoreRecvStream recv, size_t max_size) {
  auto bytes = co_await recv.read_to_end(max_size);
  if (!bytes) co_return mesh_error_result(bytes.error());
  co_return [bytes = std::move(*bytes)] { return to_py_bytes(bytes); };
}

Task<PyBuilder> read_one_frame_operation(stream::CoreRecvStream recv) {
  // Three outcomes follow: a failure goes through frame_error_result, a stream that ended gives
  // None, and a frame gives a (payload, flags) tuple.
  auto frame = co_await exchange::read_one_frame(std::move(recv));
  if (!frame) co_return frame_error_result(std::move(frame.error()));
  co_return [frame = std::move(*frame)]() -> PyObject* {
    if (!frame) Py_RETURN_NONE;
    return frame_tuple(*frame);
  };
}

// Shared by the immediate and the parked route of read_request, so both give the same tuple and
// the same errors.
PyBuilder request_result(exchange::FrameReadResult<exchange::ServerRequest> request) {
  if (!request) return frame_error_result(std::move(request.error()));
  return [request = std::move(*request)]() -> PyObject* {
    Ref header = Ref::steal(to_py_bytes(request.header.payload));
    Ref body = Ref::steal(to_py_bytes(request.request.payload));
    // Checked together because both Refs release what they hold on return, so if one payload fails
    // the other is not leaked.
    if (!header || !body) return nullptr;
    return Py_BuildValue("(OiOi)", header.get(), int(request.header.flags), body.get(),
                         int(request.request.flags));
  };
}

// read_request: a request already received whole is handed over without a runtime trip; else
// the read waits parked on the stream.
PyObject* read_request(const stream::CoreRecvStream& stream) {
  stream::CoreRecvStream recv = stream;
  // Made before the try, since a request taken from the stream could not be delivered if creating
  // the future then failed.
  auto target = new_loop_future();
  if (!target) return nullptr;
  if (auto request = exchange::try_read_request(recv)) {
    return ready_awaitable(request_result(std::move(*request)), std::move(*target));
  }
  return await_parked(
      std::move(*target),
      [&recv](auto deliver) {
        // recv is captured by reference and moved out here, so this callable must run before
        // read_request returns, and only once.
        return exchange::park_read_request(std::move(recv), std::move(deliver));
      },
      request_result);
}

// The readers' sizes are size_t: a request beyond the address space cannot be met anyway.
template <Task<PyBuilder> (*operation)(stream::CoreRecvStream, size_t)>
PyObject* sized_read(const stream::CoreRecvStream& recv, size_t size) {
  return to_awaitable(operation(recv, size));
}

template <Task<PyBuilder> (*operation)(stream::CoreRecvStream)>
PyObject* recv_awaitable(const stream::CoreRecvStream& recv) {
  return to_awaitable(operation(recv));
}

// Takes its own handle by value and acts at once, so a refusal is raised by the call itself and
// there is nothing to await.
PyObject* stop(stream::CoreRecvStream recv, uint64_t code) {
  if (auto stopped = recv.stop(code); !stopped) return err_to_py(stopped.error());
  Py_RETURN_NONE;
}

// For tests: the stream's observers, so that a test waits for the state it needs.
PyObject* peer_done(PyObject* self, PyObject*) {
  return barrier(
      [&] { return PyBool_FromLong(unbox<stream::CoreRecvStream>(self).peer_done()); });
}
PyObject* read_in_progress(PyObject* self, PyObject*) {
  return barrier(
      [&] { return PyBool_FromLong(unbox<stream::CoreRecvStream>(self).read_in_progress()); });
}

// The two underscore entries are written out by hand because their functions already have the
// plain C signature that METH_NOARGS expects. They must stay above the end entry to be found.
PyMethodDef recv_methods[] = {
    method<"read(max_len)", sized_read<read_operation>>(
        "Read up to max_len bytes: read-ahead bytes first, else one chunk; None at the end."),
    method<"read_exact(n)", sized_read<read_exact_operation>>("Read exactly n bytes."),
    method<"read_to_end(max_size)", sized_read<read_to_end_operation>>(
        "Read all remaining data up to `max_size` bytes."),
    method<"read_one_frame()", recv_awaitable<read_one_frame_operation>>(
        "Read one length-prefixed frame in a single FFI crossing.\n"
        "Returns (payload, flags) or None if the stream ended."),
    method<"read_request()", read_request>(
        "Read header frame + request frame in one FFI crossing.\n"
        "Returns (header_payload, header_flags, request_payload, request_flags).\n"
        "For server-side unary dispatch."),
    method<"stop(code)", stop>(
        "Ask the peer to stop sending with `code`; fails while a read is in progress."),
    {"_peer_done", peer_done, METH_NOARGS, nullptr},
    {"_read_in_progress", read_in_progress, METH_NOARGS, nullptr},
    kEndOfMethods,
};

PyType_Slot recv_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<stream::CoreRecvStream>)},
    {Py_tp_methods, recv_methods},
    {Py_tp_doc, const_cast<char*>("The receive half of a QUIC stream.")},
    {0, nullptr},
};

// The box type must match the one in box_dealloc, new_mesh_recv_stream and mesh_recv_stream_of,
// which all reach into the same memory.
PyType_Spec recv_spec = {"vorel.MeshRecvStream", sizeof(Box<stream::CoreRecvStream>), 0,
                         kNetObjectFlags, recv_slots};
TypeCell recv_type(&recv_spec);

// --- session_unary_call --------------------------------------------------------------------------

Task<PyBuilder> session_unary_call_operation(stream::CoreSendStream send,
                                             stream::CoreRecvStream recv,
                                             std::vector<uint8_t> header,
                                             std::vector<uint8_t> request) {
  // All four arguments are coroutine parameters taken by value, so they live in its frame and can
  // be moved on. References to the caller's locals would dangle once it suspends.
  auto reply = co_await exchange::session_unary_call(std::move(send), std::move(recv),
                                                     std::move(header), std::move(request));
  if (!reply) co_return mesh_error_result(reply.error());
  co_return unary_reply_result(std::move(*reply));
}

PyObject* session_unary_call(Instance<stream::CoreSendStream> send,
                             Instance<stream::CoreRecvStream> recv, ByteArg header,
                             ByteArg request) {
  // Dereferencing copies the handles out of the Python objects, so the task does not depend on the
  // pointers that the argument check produced.
  return to_awaitable(
      session_unary_call_operation(*send, *recv, header.to_vector(), request.to_vector()));
}

}  // namespace

// Defined outside the unnamed namespace because register_net_functions takes its address through
// the extern declaration.
PyMethodDef session_unary_call_def =
    function<"session_unary_call(send, recv, call_header_frame, request_frame)",
             session_unary_call>(
        "Execute a unary call within a session on existing streams.\nOne FFI crossing instead of "
        "4.");

bool from_py(PyObject* value, const char* name, Instance<stream::CoreSendStream>& out) {
  out.value = mesh_send_stream_of(value);
  // A null pointer can mean a wrong object or a type that could not be had. The error check keeps
  // an exception already set from being replaced by a misleading TypeError.
  if (out.value == nullptr && !PyErr_Occurred()) raise_wrong_type(value, name, "MeshSendStream");
  return out.value != nullptr;
}

bool from_py(PyObject* value, const char* name, Instance<stream::CoreRecvStream>& out) {
  out.value = mesh_recv_stream_of(value);
  // Follows the same rule as the send overload: TypeError is raised only when no earlier error is
  // pending.
  if (out.value == nullptr && !PyErr_Occurred()) raise_wrong_type(value, name, "MeshRecvStream");
  return out.value != nullptr;
}

PyObject* new_mesh_send_stream(stream::CoreSendStream stream) {
  PyTypeObject* type = send_type.get();
  return type ? box(type, std::move(stream)) : nullptr;
}

PyObject* new_mesh_recv_stream(stream::CoreRecvStream stream) {
  PyTypeObject* type = recv_type.get();
  return type ? box(type, std::move(stream)) : nullptr;
}

const stream::CoreSendStream* mesh_send_stream_of(PyObject* object) {
  PyTypeObject* type = send_type.get();
  // An exact type match is enough, because the type's flags do not allow subclasses. The pointer
  // leads into the object's own box, so it is valid only while the caller keeps the object alive.
  return type && Py_TYPE(object) == type ? &unbox<stream::CoreSendStream>(object) : nullptr;
}

const stream::CoreRecvStream* mesh_recv_stream_of(PyObject* object) {
  PyTypeObject* type = recv_type.get();
  return type && Py_TYPE(object) == type ? &unbox<stream::CoreRecvStream>(object) : nullptr;
}

int add_stream_classes(PyObject* module) {
  // The send type goes first, and if it fails the receive type is not added.
  if (send_type.add_to(module) < 0) return -1;
  return recv_type.add_to(module);
}

}  // namespace vorel::py
