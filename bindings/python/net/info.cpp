// ConnectionInfo and TransportSnapshot: read-only records of a connection's path, taken when
// asked for. The connection has one path: a direct UDP one, or one through a relay.

#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/net/internal.h"
#include "platform/net/endpoint.h"

namespace vorel::py {
namespace {

// Copies a connection's current state into plain C++ structs and boxes them as Python objects
// whose attributes read that copy. A builder first fetches its Python type, then fills a local
// struct from the connection and moves it into the box, so later changes of the connection do not
// show in an object already handed out. Both builders tell relayed from direct paths with the same
// is_relay_path test and pass the round-trip time through measured(), so the two records treat a
// missing sample alike.
struct ConnectionInfo {
  std::string connection_type;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  // Empty in two cases: no path is selected, or the path has no sample yet.
  std::optional<uint64_t> rtt_ns;
  std::vector<uint8_t> alpn;
  bool is_connected = false;
};

// At most one of peer_addr and relay_url is filled, by the kind of path. With no path all three
// fields stay empty, and Python sees None for each.
struct TransportSnapshot {
  std::optional<net::SocketAddr> peer_addr;  // direct paths only
  std::optional<std::string> relay_url;      // relayed paths only
  std::optional<uint64_t> rtt_micros;
};

// --- ConnectionInfo -------------------------------------------------------------------------------

PyGetSetDef info_getset[] = {
    attribute<&ConnectionInfo::connection_type>(
        "connection_type",
        "\"udp_direct\", \"udp_relay\", or \"unknown\" when no path is selected."),
    attribute<&ConnectionInfo::bytes_sent>("bytes_sent", "Total UDP bytes sent on the connection."),
    attribute<&ConnectionInfo::bytes_received>("bytes_received",
                                               "Total UDP bytes received on the connection."),
    attribute<&ConnectionInfo::rtt_ns>("rtt_ns",
                                       "Round-trip time in nanoseconds, or None if not measured."),
    attribute<&ConnectionInfo::alpn>("alpn", "The connection's negotiated ALPN."),
    attribute<&ConnectionInfo::is_connected>("is_connected",
                                             "True while the connection is not closed."),
    kEndOfGetters,
};

PyType_Slot info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ConnectionInfo>)},
    {Py_tp_getset, info_getset},
    {Py_tp_doc, const_cast<char*>("Information about one connection, taken when asked for.")},
    {0, nullptr},
};

// The size is that of the whole box, so the record lives inside the Python object. The box type
// here, in box_dealloc and in the builder must agree. Python code cannot instantiate the class, so
// objects come from new_connection_info.
PyType_Spec info_spec = {"vorel.ConnectionInfo", sizeof(Box<ConnectionInfo>), 0, kNetObjectFlags,
                         info_slots};
TypeCell info_type(&info_spec);

// --- TransportSnapshot ----------------------------------------------------------------------------

// (host, port), or None on a relayed path.
PyObject* peer_addr(const TransportSnapshot& snapshot) {
  const auto& addr = snapshot.peer_addr;
  // Also the answer when no path is selected, since the field is empty then too.
  if (!addr) Py_RETURN_NONE;
  Ref host = Ref::steal(new_str(addr->ip_string()));
  // "O" adds the tuple's own reference to the host string, and the Ref drops the local one on
  // return.
  return host ? Py_BuildValue("(Oi)", host.get(), int(addr->port())) : nullptr;
}

PyGetSetDef snapshot_getset[] = {
    attribute<peer_addr>("peer_addr",
                         "Peer's UDP socket address as ``(host, port)`` when the selected\n"
                         "path is direct. ``None`` when relayed."),
    attribute<&TransportSnapshot::relay_url>(
        "relay_url",
        "Relay server URL when the selected path goes through a relay.\n"
        "The peer's own IP is not visible through a relay path."),
    attribute<&TransportSnapshot::rtt_micros>(
        "rtt_micros",
        "RTT for the selected path in microseconds, or ``None`` if not\nyet measured."),
    kEndOfGetters,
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
  // The path is read once, so connection_type and the choice to report rtt_ns rest on the same
  // answer.
  const auto path = connection.remote_address();
  const bool has_path = path.has_value();
  ConnectionInfo info;
  // The empty case is tested first because *path may be read only when a path exists.
  info.connection_type = !has_path                          ? "unknown"
                         : net::Endpoint::is_relay_path(*path) ? "udp_relay"
                                                             : "udp_direct";
  info.bytes_sent = stats.udp_tx_bytes;
  info.bytes_received = stats.udp_rx_bytes;
  if (has_path) info.rtt_ns = measured(stats.rtt_ns);
  info.alpn = connection.alpn();
  // Independent of the path: a connection with no selected path reports "unknown" and can still be
  // connected.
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
    // Whole division drops the remainder: 1,234,567 ns gives 1234. A sample of 999 ns gives 0,
    // which is still a measured value and not None, because the zero test ran on the nanoseconds.
    if (auto rtt = measured(connection.stats().rtt_ns)) snapshot.rtt_micros = *rtt / 1000;
  }
  return box(type, std::move(snapshot));
}

int add_connection_info_classes(PyObject* module) {
  // A failure here returns before the second type is tried.
  if (info_type.add_to(module) < 0) return -1;
  return snapshot_type.add_to(module);
}

}  // namespace vorel::py
