// ConnectionInfo and TransportSnapshot: read-only records of a connection's path, taken when
// asked for. The connection has one path: a direct UDP one, or one through a relay.

#include "bindings/python/glue/error.h"
#include "bindings/python/net/internal.h"
#include "platform/net/endpoint.h"

namespace vorel::py {
namespace {

struct ConnectionInfo {
  std::string connection_type;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  std::optional<uint64_t> rtt_ns;
  std::vector<uint8_t> alpn;
  bool is_connected = false;
};

struct TransportSnapshot {
  std::optional<net::SocketAddr> peer_addr;  // direct paths only
  std::optional<std::string> relay_url;      // relayed paths only
  std::optional<uint64_t> rtt_micros;
};

PyObject* optional_u64(const std::optional<uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

// --- ConnectionInfo -------------------------------------------------------------------------------

const ConnectionInfo& info_of(PyObject* self) { return unbox<ConnectionInfo>(self); }

PyObject* get_connection_type(PyObject* self, void*) {
  const std::string& type = info_of(self).connection_type;
  return PyUnicode_FromStringAndSize(type.data(), Py_ssize_t(type.size()));
}
PyObject* get_bytes_sent(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(info_of(self).bytes_sent);
}
PyObject* get_bytes_received(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(info_of(self).bytes_received);
}
PyObject* get_rtt_ns(PyObject* self, void*) { return optional_u64(info_of(self).rtt_ns); }
PyObject* get_alpn(PyObject* self, void*) { return to_py_bytes(info_of(self).alpn); }
PyObject* get_is_connected(PyObject* self, void*) {
  return PyBool_FromLong(info_of(self).is_connected);
}

PyGetSetDef info_getset[] = {
    {"connection_type", get_connection_type, nullptr,
     "\"udp_direct\", \"udp_relay\", or \"unknown\" when no path is selected.", nullptr},
    {"bytes_sent", get_bytes_sent, nullptr, "Total UDP bytes sent on the connection.", nullptr},
    {"bytes_received", get_bytes_received, nullptr, "Total UDP bytes received on the connection.",
     nullptr},
    {"rtt_ns", get_rtt_ns, nullptr, "Round-trip time in nanoseconds, or None if not measured.",
     nullptr},
    {"alpn", get_alpn, nullptr, "The connection's negotiated ALPN.", nullptr},
    {"is_connected", get_is_connected, nullptr, "True while the connection is not closed.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ConnectionInfo>)},
    {Py_tp_getset, info_getset},
    {Py_tp_doc, const_cast<char*>("Information about one connection, taken when asked for.")},
    {0, nullptr},
};

PyType_Spec info_spec = {"vorel.ConnectionInfo", sizeof(Box<ConnectionInfo>), 0, kNetObjectFlags,
                         info_slots};
TypeCell info_type(&info_spec);

// --- TransportSnapshot ----------------------------------------------------------------------------

const TransportSnapshot& snapshot_of(PyObject* self) { return unbox<TransportSnapshot>(self); }

PyObject* get_peer_addr(PyObject* self, void*) {
  const auto& addr = snapshot_of(self).peer_addr;
  if (!addr) Py_RETURN_NONE;
  std::string text = addr->ip_string();
  Ref host = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  return host ? Py_BuildValue("(Oi)", host.get(), int(addr->port())) : nullptr;
}
PyObject* get_relay_url(PyObject* self, void*) {
  const auto& url = snapshot_of(self).relay_url;
  if (!url) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(url->data(), Py_ssize_t(url->size()));
}
PyObject* get_rtt_micros(PyObject* self, void*) { return optional_u64(snapshot_of(self).rtt_micros); }

PyGetSetDef snapshot_getset[] = {
    {"peer_addr", get_peer_addr, nullptr,
     "Peer's UDP socket address as ``(host, port)`` when the selected\n"
     "path is direct. ``None`` when relayed.",
     nullptr},
    {"relay_url", get_relay_url, nullptr,
     "Relay server URL when the selected path goes through a relay.\n"
     "The peer's own IP is not visible through a relay path.",
     nullptr},
    {"rtt_micros", get_rtt_micros, nullptr,
     "RTT for the selected path in microseconds, or ``None`` if not\nyet measured.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot snapshot_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<TransportSnapshot>)},
    {Py_tp_getset, snapshot_getset},
    {Py_tp_doc, const_cast<char*>("The selected network path of a connection, taken when asked for.")},
    {0, nullptr},
};

PyType_Spec snapshot_spec = {"vorel.TransportSnapshot", sizeof(Box<TransportSnapshot>), 0,
                             kNetObjectFlags, snapshot_slots};
TypeCell snapshot_type(&snapshot_spec);

// A round-trip time of 0 means no sample yet.
std::optional<uint64_t> measured(uint64_t rtt) {
  return rtt == 0 ? std::nullopt : std::optional(rtt);
}

}  // namespace

PyObject* new_connection_info(const net::Connection& connection) {
  PyTypeObject* type = info_type.get();
  if (type == nullptr) return nullptr;
  const net::PathStats stats = connection.stats();
  const auto path = connection.remote_address();
  const bool has_path = path.has_value();
  ConnectionInfo info;
  info.connection_type = !has_path                          ? "unknown"
                         : net::Endpoint::is_relay_path(*path) ? "udp_relay"
                                                             : "udp_direct";
  info.bytes_sent = stats.udp_tx_bytes;
  info.bytes_received = stats.udp_rx_bytes;
  if (has_path) info.rtt_ns = measured(stats.rtt_ns);
  info.alpn = connection.alpn();
  info.is_connected = !connection.close_reason().has_value();
  return box(type, std::move(info));
}

PyObject* new_transport_snapshot(const net::Connection& connection) {
  PyTypeObject* type = snapshot_type.get();
  if (type == nullptr) return nullptr;
  TransportSnapshot snapshot;
  auto path = connection.remote_address();
  if (path) {
    if (net::Endpoint::is_relay_path(*path)) {
      snapshot.relay_url = connection.relay_url();
    } else {
      snapshot.peer_addr = path;
    }
    if (auto rtt = measured(connection.stats().rtt_ns)) snapshot.rtt_micros = *rtt / 1000;
  }
  return box(type, std::move(snapshot));
}

int add_connection_info_classes(PyObject* module) {
  if (info_type.add_to(module) < 0) return -1;
  return snapshot_type.add_to(module);
}

}  // namespace vorel::py
