// RemoteInfo (what the monitor knows of one remote) and TransportMetrics (the endpoint's
// transport counters): read-only records taken when asked for.
#include "bindings/python/glue/method.h"
#include "bindings/python/net/internal.h"

namespace vorel::py {
namespace {

// --- RemoteInfo ---------------------------------------------------------------------------------

using monitor::CoreRemoteInfo;

// Turns two of the monitor's core structs into Python objects with read-only attributes. The
// getters are bound to struct fields and read the boxed record, so a fresh reading needs a new
// object. A remote's record is moved into its box, while the metrics arrive by const reference and
// are copied. Both builders depend on their TypeCell giving a type, and return nullptr when it
// gives none.
PyGetSetDef remote_info_getset[] = {
    attribute<&CoreRemoteInfo::node_id>("node_id",
                                        "The remote endpoint id (64 lower-case hex characters)."),
    attribute<&CoreRemoteInfo::relay_url>(
        "relay_url", "The relay URL of the remote's relayed path; None on a direct path."),
    attribute<&CoreRemoteInfo::connection_type>(
        "connection_type",
        "\"udp_direct\", \"udp_relay\", \"unknown\" (no selected path) or \"not_connected\"."),
    attribute<&CoreRemoteInfo::last_handshake_ns>(
        "last_handshake_ns",
        "Time of the last handshake, close or path event, in nanoseconds since the Unix epoch."),
    attribute<&CoreRemoteInfo::bytes_sent>(
        "bytes_sent",
        "UDP bytes sent to the remote: the larger of the closed and the live connections' totals."),
    attribute<&CoreRemoteInfo::bytes_received>(
        "bytes_received", "UDP bytes received from the remote, counted like bytes_sent."),
    attribute<&CoreRemoteInfo::is_connected>(
        "is_connected", "True while at least one connection to the remote is open."),
    kEndOfGetters,
};

// The dealloc slot must name the same record type that new_remote_info boxes, since it destroys
// what the box holds. The zero entry ends the list for CPython.
PyType_Slot remote_info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<monitor::CoreRemoteInfo>)},
    {Py_tp_getset, remote_info_getset},
    {Py_tp_doc, const_cast<char*>("What the connection monitor knows of one remote endpoint.")},
    {0, nullptr},
};

// An item size of 0 makes this a fixed-size object, with the record stored in the box itself. The
// flags stop Python code from creating instances or changing the class's attributes.
PyType_Spec remote_info_spec = {"vorel.RemoteInfo", sizeof(Box<monitor::CoreRemoteInfo>), 0,
                                kNetObjectFlags, remote_info_slots};
// The cell is given the spec's address, so the spec must stay alive as long as the cell is used.
// Both are static objects here.
TypeCell remote_info_type(&remote_info_spec);

// --- TransportMetrics ---------------------------------------------------------------------------

using monitor::TransportMetrics;

// The field pointer is checked by the compiler, but the quoted name is what Python code looks up,
// so the two must be kept in step by hand. A new counter goes above kEndOfGetters, as CPython
// stops reading the table at the end entry.
PyGetSetDef metrics_getset[] = {
    attribute<&TransportMetrics::send_ipv4>("send_ipv4", "Bytes sent via IPv4."),
    attribute<&TransportMetrics::send_ipv6>("send_ipv6", "Bytes sent via IPv6."),
    attribute<&TransportMetrics::send_relay>("send_relay", "Bytes sent via relay."),
    attribute<&TransportMetrics::recv_data_ipv4>("recv_data_ipv4", "Bytes received via IPv4."),
    attribute<&TransportMetrics::recv_data_ipv6>("recv_data_ipv6", "Bytes received via IPv6."),
    attribute<&TransportMetrics::recv_data_relay>("recv_data_relay", "Bytes received via relay."),
    attribute<&TransportMetrics::recv_datagrams>("recv_datagrams", "Total datagrams received."),
    attribute<&TransportMetrics::num_conns_direct>("num_conns_direct", "Direct connections."),
    attribute<&TransportMetrics::num_conns_opened>("num_conns_opened", "Total connections opened."),
    attribute<&TransportMetrics::num_conns_closed>("num_conns_closed", "Total connections closed."),
    attribute<&TransportMetrics::paths_direct>("paths_direct", "Direct paths active."),
    attribute<&TransportMetrics::paths_relay>("paths_relay", "Relay paths active."),
    attribute<&TransportMetrics::holepunch_attempts>("holepunch_attempts", "Holepunch attempts."),
    attribute<&TransportMetrics::relay_home_change>("relay_home_change",
                                                    "Relay home server changes."),
    attribute<&TransportMetrics::net_reports>("net_reports", "Net reports completed."),
    attribute<&TransportMetrics::net_reports_full>("net_reports_full",
                                                   "Full net reports completed."),
    kEndOfGetters,
};

PyType_Slot metrics_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<monitor::TransportMetrics>)},
    {Py_tp_getset, metrics_getset},
    {Py_tp_doc, const_cast<char*>("The endpoint's transport counters, read when asked for.")},
    {0, nullptr},
};

// The table, the spec and the cell refer to one another in this order: slots name the getters, the
// spec names the slots, and the cell names the spec.
PyType_Spec metrics_spec = {"vorel.TransportMetrics", sizeof(Box<monitor::TransportMetrics>), 0,
                            kNetObjectFlags, metrics_slots};
TypeCell metrics_type(&metrics_spec);

}  // namespace

PyObject* new_remote_info(monitor::CoreRemoteInfo info) {
  PyTypeObject* type = remote_info_type.get();
  // The record was taken by value, so its strings can be moved into the box without another copy.
  return type ? box(type, std::move(info)) : nullptr;
}

PyObject* new_transport_metrics(const monitor::TransportMetrics& metrics) {
  PyTypeObject* type = metrics_type.get();
  // The caller keeps its metrics: a const reference cannot be moved from, so the object gets its
  // own copy.
  return type ? box(type, metrics) : nullptr;
}

int add_monitor_classes(PyObject* module) {
  // Stops at the first failure, and the -1 makes register_net_classes stop as well.
  if (remote_info_type.add_to(module) < 0) return -1;
  return metrics_type.add_to(module);
}

}  // namespace vorel::py
