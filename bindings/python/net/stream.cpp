// MeshSendStream and MeshRecvStream: the two halves of a QUIC stream, with the server's
// single-crossing read_request / write_response, the frame reader, and session_unary_call.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/parked.h"
#include "bindings/python/net/internal.h"
#include "bindings/python/net/net.h"

namespace vorel::py {
namespace {

using runtime::Task;
using stream::CoreRecvStream;
using stream::CoreSendStream;

stream::CoreSendStream send_of(PyObject* self) { return unbox<stream::CoreSendStream>(self); }
stream::CoreRecvStream recv_of(PyObject* self) { return unbox<stream::CoreRecvStream>(self); }

PyBuilder status_result(const Status& status) {
  return status ? none_result() : mesh_error_result(status.error());
}

PyBuilder frame_error_result(exchange::FrameReadError failure) {
  if (failure.malformed) return exception_result(PyExc_ValueError, failure.error.display());
  return mesh_error_result(std::move(failure.error));
}

PyObject* frame_tuple(const exchange::FrameBody& frame) {
  Ref payload = Ref::steal(to_py_bytes(frame.payload));
  return payload ? Py_BuildValue("(Oi)", payload.get(), int(frame.flags)) : nullptr;
}

// --- MeshSendStream ------------------------------------------------------------------------------

Task<PyBuilder> write_all_operation(stream::CoreSendStream send, std::vector<uint8_t> data) {
  co_return status_result(co_await send.write_owned(std::move(data)));
}

Task<PyBuilder> finish_operation(stream::CoreSendStream send) {
  co_return status_result(co_await send.finish());
}

Task<PyBuilder> write_response_operation(stream::CoreSendStream send, std::vector<uint8_t> response,
                                         std::vector<uint8_t> trailer) {
  co_return status_result(
      co_await exchange::write_response(std::move(send), std::move(response), std::move(trailer)));
}

Task<PyBuilder> stopped_operation(stream::CoreSendStream send) {
  auto code = co_await send.stopped();
  if (!code) co_return mesh_error_result(code.error());
  co_return [code = *code]() -> PyObject* {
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
  co_return [priority = *priority] { return PyLong_FromLong(priority); };
}

PyObject* write_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("write_all", {"data"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto data = to_bytes(argv[0], "data");
    if (!data) return nullptr;
    stream::CoreSendStream send = send_of(self);
    auto target = new_loop_future();
    if (!target) return nullptr;
    // Bytes that fit the send buffer are written here, without a runtime trip.
    if (auto written = send.try_write_all(data->span())) {
      return ready_awaitable(status_result(*written), std::move(*target));
    }
    return to_awaitable(write_all_operation(std::move(send), data->to_vector()), std::move(*target));
  });
}

PyObject* write_response_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("write_response", {"response_frame", "trailer_frame"}, 2, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto response = to_bytes(argv[0], "response_frame");
    if (!response) return nullptr;
    auto trailer = to_bytes(argv[1], "trailer_frame");
    if (!trailer) return nullptr;
    stream::CoreSendStream send = send_of(self);
    auto response_frame = response->to_vector();
    auto trailer_frame = trailer->to_vector();
    auto target = new_loop_future();
    if (!target) return nullptr;
    if (auto written = exchange::try_write_response(send, response_frame, trailer_frame)) {
      return ready_awaitable(status_result(*written), std::move(*target));
    }
    return to_awaitable(write_response_operation(std::move(send), std::move(response_frame),
                                                 std::move(trailer_frame)),
                        std::move(*target));
  });
}

PyObject* set_priority(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("set_priority", {"priority"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto priority = to_i64(argv[0], "priority");
    if (!priority) return nullptr;
    if (*priority < INT32_MIN || *priority > INT32_MAX) {
      raise_out_of_range("priority", 32, true);
      return nullptr;
    }
    return to_awaitable(set_priority_operation(send_of(self), int32_t(*priority)));
  });
}

template <Task<PyBuilder> (*operation)(stream::CoreSendStream)>
PyObject* send_awaitable(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(operation(send_of(self))); });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef send_methods[] = {
    {"write_all", reinterpret_cast<PyCFunction>(write_all), kFast,
     "write_all($self, data)\n--\n\nWrite all bytes to the stream."},
    {"finish", send_awaitable<finish_operation>, METH_NOARGS,
     "finish($self)\n--\n\nSignal that no more data will be written."},
    {"write_response", reinterpret_cast<PyCFunction>(write_response_method), kFast,
     "write_response($self, response_frame, trailer_frame)\n--\n\n"
     "Write response frame + trailer frame and finish the stream in one\n"
     "FFI crossing. For server-side unary dispatch."},
    {"stopped", send_awaitable<stopped_operation>, METH_NOARGS,
     "stopped($self)\n--\n\n"
     "Complete with the peer's stop code, or None when the stream ended without a stop."},
    {"set_priority", reinterpret_cast<PyCFunction>(set_priority), kFast,
     "set_priority($self, priority)\n--\n\n"
     "Set this stream's send priority (higher = scheduled first; default 0).\n"
     "Lets a custom-ALPN app keep a control/audio lane ahead of bulk/video on a\n"
     "shared connection. Errors only if the stream is already closed."},
    {"priority", send_awaitable<priority_operation>, METH_NOARGS,
     "priority($self)\n--\n\nThis stream's current send priority."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot send_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<stream::CoreSendStream>)},
    {Py_tp_methods, send_methods},
    {Py_tp_doc, const_cast<char*>("The send half of a QUIC stream.")},
    {0, nullptr},
};

PyType_Spec send_spec = {"vorel.MeshSendStream", sizeof(Box<stream::CoreSendStream>), 0,
                         kNetObjectFlags, send_slots};
TypeCell send_type(&send_spec);

// --- MeshRecvStream ------------------------------------------------------------------------------

Task<PyBuilder> read_operation(stream::CoreRecvStream recv, size_t max_len) {
  auto chunk = co_await recv.read(max_len);
  if (!chunk) co_return mesh_error_result(chunk.error());
  co_return [chunk = std::move(*chunk)]() -> PyObject* {
    if (!chunk) Py_RETURN_NONE;
    return to_py_bytes(*chunk);
  };
}

Task<PyBuilder> read_exact_operation(stream::CoreRecvStream recv, size_t n) {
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
  auto frame = co_await exchange::read_one_frame(std::move(recv));
  if (!frame) co_return frame_error_result(std::move(frame.error()));
  co_return [frame = std::move(*frame)]() -> PyObject* {
    if (!frame) Py_RETURN_NONE;
    return frame_tuple(*frame);
  };
}

PyBuilder request_result(exchange::FrameReadResult<exchange::ServerRequest> request) {
  if (!request) return frame_error_result(std::move(request.error()));
  return [request = std::move(*request)]() -> PyObject* {
    Ref header = Ref::steal(to_py_bytes(request.header.payload));
    Ref body = Ref::steal(to_py_bytes(request.request.payload));
    if (!header || !body) return nullptr;
    return Py_BuildValue("(OiOi)", header.get(), int(request.header.flags), body.get(),
                         int(request.request.flags));
  };
}

// read_request: a request already received whole is handed over without a runtime trip; else
// the read waits parked on the stream.
PyObject* read_request_method(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* {
    stream::CoreRecvStream recv = recv_of(self);
    auto target = new_loop_future();
    if (!target) return nullptr;
    if (auto request = exchange::try_read_request(recv)) {
      return ready_awaitable(request_result(std::move(*request)), std::move(*target));
    }
    return await_parked(
        std::move(*target),
        [&recv](auto deliver) {
          return exchange::park_read_request(std::move(recv), std::move(deliver));
        },
        request_result);
  });
}

// The size arguments of the readers; a request beyond the address space cannot be met anyway.
std::optional<size_t> size_arg(PyObject* value, const char* argument) {
  return to_uint<size_t>(value, argument);
}

template <Task<PyBuilder> (*operation)(stream::CoreRecvStream, size_t)>
PyObject* sized_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* name, const char* argument) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args(name, {argument}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto size = size_arg(argv[0], argument);
    if (!size) return nullptr;
    return to_awaitable(operation(recv_of(self), *size));
  });
}

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sized_read<read_operation>(self, args, nargs, kwnames, "read", "max_len");
}
PyObject* read_exact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sized_read<read_exact_operation>(self, args, nargs, kwnames, "read_exact", "n");
}
PyObject* read_to_end(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sized_read<read_to_end_operation>(self, args, nargs, kwnames, "read_to_end", "max_size");
}

template <Task<PyBuilder> (*operation)(stream::CoreRecvStream)>
PyObject* recv_awaitable(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(operation(recv_of(self))); });
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("stop", {"code"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto code = to_u64(argv[0], "code");
    if (!code) return nullptr;
    if (auto stopped = recv_of(self).stop(*code); !stopped) return err_to_py(stopped.error());
    Py_RETURN_NONE;
  });
}

// For tests: the stream's observers, so that a test waits for the state it needs.
PyObject* peer_done(PyObject* self, PyObject*) {
  return barrier([&] { return PyBool_FromLong(recv_of(self).peer_done()); });
}
PyObject* read_in_progress(PyObject* self, PyObject*) {
  return barrier([&] { return PyBool_FromLong(recv_of(self).read_in_progress()); });
}

PyMethodDef recv_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(read), kFast,
     "read($self, max_len)\n--\n\n"
     "Read up to max_len bytes: read-ahead bytes first, else one chunk; None at the end."},
    {"read_exact", reinterpret_cast<PyCFunction>(read_exact), kFast,
     "read_exact($self, n)\n--\n\nRead exactly n bytes."},
    {"read_to_end", reinterpret_cast<PyCFunction>(read_to_end), kFast,
     "read_to_end($self, max_size)\n--\n\nRead all remaining data up to `max_size` bytes."},
    {"read_one_frame", recv_awaitable<read_one_frame_operation>, METH_NOARGS,
     "read_one_frame($self)\n--\n\n"
     "Read one length-prefixed frame in a single FFI crossing.\n"
     "Returns (payload, flags) or None if the stream ended."},
    {"read_request", read_request_method, METH_NOARGS,
     "read_request($self)\n--\n\n"
     "Read header frame + request frame in one FFI crossing.\n"
     "Returns (header_payload, header_flags, request_payload, request_flags).\n"
     "For server-side unary dispatch."},
    {"stop", reinterpret_cast<PyCFunction>(stop), kFast,
     "stop($self, code)\n--\n\n"
     "Ask the peer to stop sending with `code`; fails while a read is in progress."},
    {"_peer_done", peer_done, METH_NOARGS, nullptr},
    {"_read_in_progress", read_in_progress, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot recv_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<stream::CoreRecvStream>)},
    {Py_tp_methods, recv_methods},
    {Py_tp_doc, const_cast<char*>("The receive half of a QUIC stream.")},
    {0, nullptr},
};

PyType_Spec recv_spec = {"vorel.MeshRecvStream", sizeof(Box<stream::CoreRecvStream>), 0,
                         kNetObjectFlags, recv_slots};
TypeCell recv_type(&recv_spec);

// --- session_unary_call --------------------------------------------------------------------------

Task<PyBuilder> session_unary_call_operation(stream::CoreSendStream send,
                                             stream::CoreRecvStream recv,
                                             std::vector<uint8_t> header,
                                             std::vector<uint8_t> request) {
  auto reply = co_await exchange::session_unary_call(std::move(send), std::move(recv),
                                                     std::move(header), std::move(request));
  if (!reply) co_return mesh_error_result(reply.error());
  co_return unary_reply_result(std::move(*reply));
}

PyObject* session_unary_call_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[4];
    if (!parse_args("session_unary_call", {"send", "recv", "call_header_frame", "request_frame"}, 4,
                    args, nargs, kwnames, argv)) {
      return nullptr;
    }
    const stream::CoreSendStream* send = mesh_send_stream_of(argv[0]);
    if (send == nullptr) {
      if (!PyErr_Occurred()) raise_wrong_type(argv[0], "send", "MeshSendStream");
      return nullptr;
    }
    const stream::CoreRecvStream* recv = mesh_recv_stream_of(argv[1]);
    if (recv == nullptr) {
      if (!PyErr_Occurred()) raise_wrong_type(argv[1], "recv", "MeshRecvStream");
      return nullptr;
    }
    auto header = to_bytes(argv[2], "call_header_frame");
    if (!header) return nullptr;
    auto request = to_bytes(argv[3], "request_frame");
    if (!request) return nullptr;
    return to_awaitable(
        session_unary_call_operation(*send, *recv, header->to_vector(), request->to_vector()));
  });
}

}  // namespace

PyMethodDef session_unary_call_def = {
    "session_unary_call", reinterpret_cast<PyCFunction>(session_unary_call_function),
    METH_FASTCALL | METH_KEYWORDS,
    "session_unary_call(send, recv, call_header_frame, request_frame)\n--\n\n"
    "Execute a unary call within a session on existing streams.\nOne FFI crossing instead of 4."};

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
  return type && Py_TYPE(object) == type ? &unbox<stream::CoreSendStream>(object) : nullptr;
}

const stream::CoreRecvStream* mesh_recv_stream_of(PyObject* object) {
  PyTypeObject* type = recv_type.get();
  return type && Py_TYPE(object) == type ? &unbox<stream::CoreRecvStream>(object) : nullptr;
}

int add_stream_classes(PyObject* module) {
  if (send_type.add_to(module) < 0) return -1;
  return recv_type.add_to(module);
}

}  // namespace vorel::py
