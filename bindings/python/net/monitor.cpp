// RemoteInfo (what the monitor knows of one remote) and TransportMetrics (the endpoint's
// transport counters): read-only records taken when asked for.
#include "bindings/python/net/internal.h"

namespace vorel::py {
namespace {

// --- RemoteInfo
// ------------------------------------------------------------------------------------

const monitor::CoreRemoteInfo& info_of(PyObject* self) {
  return unbox<monitor::CoreRemoteInfo>(self);
}

PyObject* get_node_id(PyObject* self, void*) { return new_str(info_of(self).node_id); }
PyObject* get_relay_url(PyObject* self, void*) {
  const auto& url = info_of(self).relay_url;
  if (!url) Py_RETURN_NONE;
  return new_str(*url);
}
PyObject* get_connection_type(PyObject* self, void*) {
  return new_str(info_of(self).connection_type);
}
PyObject* get_last_handshake_ns(PyObject* self, void*) {
  const auto& ns = info_of(self).last_handshake_ns;
  if (!ns) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*ns);
}
PyObject* get_bytes_sent(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(info_of(self).bytes_sent);
}
PyObject* get_bytes_received(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(info_of(self).bytes_received);
}
PyObject* get_is_connected(PyObject* self, void*) {
  return PyBool_FromLong(info_of(self).is_connected);
}

PyGetSetDef remote_info_getset[] = {
    {"node_id", get_node_id, nullptr, "The remote endpoint id (64 lower-case hex characters).",
     nullptr},
    {"relay_url", get_relay_url, nullptr, "The relay URL of the remote's relayed path; None on a direct path.",
     nullptr},
    {"connection_type", get_connection_type, nullptr,
     "\"udp_direct\", \"udp_relay\", \"unknown\" (no selected path) or \"not_connected\".",
     nullptr},
    {"last_handshake_ns", get_last_handshake_ns, nullptr,
     "Time of the last handshake, close or path event, in nanoseconds since the Unix epoch.",
     nullptr},
    {"bytes_sent", get_bytes_sent, nullptr,
     "UDP bytes sent to the remote: the larger of the closed and the live connections' totals.",
     nullptr},
    {"bytes_received", get_bytes_received, nullptr,
     "UDP bytes received from the remote, counted like bytes_sent.", nullptr},
    {"is_connected", get_is_connected, nullptr,
     "True while at least one connection to the remote is open.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot remote_info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<monitor::CoreRemoteInfo>)},
    {Py_tp_getset, remote_info_getset},
    {Py_tp_doc, const_cast<char*>("What the connection monitor knows of one remote endpoint.")},
    {0, nullptr},
};

PyType_Spec remote_info_spec = {"vorel.RemoteInfo", sizeof(Box<monitor::CoreRemoteInfo>), 0,
                                kNetObjectFlags, remote_info_slots};
TypeCell remote_info_type(&remote_info_spec);

// --- TransportMetrics
// ------------------------------------------------------------------------------

// The getter's closure is the counter's member pointer.
using Counter = uint64_t monitor::TransportMetrics::*;

PyObject* get_counter(PyObject* self, void* closure) {
  return PyLong_FromUnsignedLongLong(unbox<monitor::TransportMetrics>(self).*
                                     (*static_cast<Counter*>(closure)));
}

Counter kCounters[] = {
    &monitor::TransportMetrics::send_ipv4,          &monitor::TransportMetrics::send_ipv6,
    &monitor::TransportMetrics::send_relay,         &monitor::TransportMetrics::recv_data_ipv4,
    &monitor::TransportMetrics::recv_data_ipv6,     &monitor::TransportMetrics::recv_data_relay,
    &monitor::TransportMetrics::recv_datagrams,     &monitor::TransportMetrics::num_conns_direct,
    &monitor::TransportMetrics::num_conns_opened,   &monitor::TransportMetrics::num_conns_closed,
    &monitor::TransportMetrics::paths_direct,       &monitor::TransportMetrics::paths_relay,
    &monitor::TransportMetrics::holepunch_attempts, &monitor::TransportMetrics::relay_home_change,
    &monitor::TransportMetrics::net_reports,        &monitor::TransportMetrics::net_reports_full,
};

PyGetSetDef counter(const char* name, const char* doc, int index) {
  return {name, get_counter, nullptr, doc, &kCounters[index]};
}

PyGetSetDef metrics_getset[] = {
    counter("send_ipv4", "Bytes sent via IPv4.", 0),
    counter("send_ipv6", "Bytes sent via IPv6.", 1),
    counter("send_relay", "Bytes sent via relay.", 2),
    counter("recv_data_ipv4", "Bytes received via IPv4.", 3),
    counter("recv_data_ipv6", "Bytes received via IPv6.", 4),
    counter("recv_data_relay", "Bytes received via relay.", 5),
    counter("recv_datagrams", "Total datagrams received.", 6),
    counter("num_conns_direct", "Direct connections.", 7),
    counter("num_conns_opened", "Total connections opened.", 8),
    counter("num_conns_closed", "Total connections closed.", 9),
    counter("paths_direct", "Direct paths active.", 10),
    counter("paths_relay", "Relay paths active.", 11),
    counter("holepunch_attempts", "Holepunch attempts.", 12),
    counter("relay_home_change", "Relay home server changes.", 13),
    counter("net_reports", "Net reports completed.", 14),
    counter("net_reports_full", "Full net reports completed.", 15),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot metrics_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<monitor::TransportMetrics>)},
    {Py_tp_getset, metrics_getset},
    {Py_tp_doc, const_cast<char*>("The endpoint's transport counters, read when asked for.")},
    {0, nullptr},
};

PyType_Spec metrics_spec = {"vorel.TransportMetrics", sizeof(Box<monitor::TransportMetrics>), 0,
                            kNetObjectFlags, metrics_slots};
TypeCell metrics_type(&metrics_spec);

}  // namespace

PyObject* new_remote_info(monitor::CoreRemoteInfo info) {
  PyTypeObject* type = remote_info_type.get();
  return type ? box(type, std::move(info)) : nullptr;
}

PyObject* new_transport_metrics(const monitor::TransportMetrics& metrics) {
  PyTypeObject* type = metrics_type.get();
  return type ? box(type, metrics) : nullptr;
}

int add_monitor_classes(PyObject* module) {
  if (remote_info_type.add_to(module) < 0) return -1;
  return metrics_type.add_to(module);
}

}  // namespace vorel::py
