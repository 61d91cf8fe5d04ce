// EndpointConfig: a plain mutable record of how an endpoint is to be built. Every attribute is
// typed on the way in; values are checked only when the configuration is used (except the hook
// failure mode, which the constructor checks at once).
#include <array>
#include <utility>
#include <variant>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/convert.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/net/internal.h"

namespace vorel::py {
namespace {

using Bytes = std::vector<uint8_t>;
// Field<T> points to a member of type T, and Member lists the field types the table may hold. An
// attribute of a new type needs an alternative here plus matching to_py and from_py overloads,
// because std::visit compiles its lambda for every alternative.
template <typename T>
using Field = T endpoint::EndpointConfig::*;
using Member = std::variant<Field<std::vector<Bytes>>, Field<std::optional<std::string>>,
                            Field<std::optional<Bytes>>, Field<bool>, Field<uint64_t>,
                            Field<std::string>, Field<std::optional<uint64_t>>,
                            Field<std::optional<uint16_t>>, Field<std::optional<bool>>>;

// One row describes an attribute completely: the name serves as constructor keyword, attribute
// name and the name in error messages, and the member pointer says where the value lives and, by
// its type, how it is converted.
struct Attribute {
  const char* name;
  Member member;
  const char* doc;  // nullptr: none
};

// Most fields belong to EndpointSettings, so taking their address gives a pointer to a member of
// that type. The cast turns it into the EndpointConfig form that Member holds; a field type
// missing from the variant fails to compile.
template <typename T>
Member member(T endpoint::EndpointSettings::*field) {
  return static_cast<T endpoint::EndpointConfig::*>(field);
}
// hook_failure_mode is declared in EndpointConfig itself, so the template above cannot match its
// pointer and it gets this overload.
Member member(std::string endpoint::EndpointConfig::*field) { return field; }

// In declaration order: the constructor's parameters and the attributes.
const Attribute kAttributes[] = {
    {"alpns", member(&endpoint::EndpointSettings::alpns), nullptr},
    {"relay_mode", member(&endpoint::EndpointSettings::relay_mode), nullptr},
    {"secret_key", member(&endpoint::EndpointSettings::secret_key), nullptr},
    {"enable_monitoring", member(&endpoint::EndpointSettings::enable_monitoring),
     "Enable connection monitoring / remote-info tracking (design phase 8)"},
    {"enable_hooks", member(&endpoint::EndpointSettings::enable_hooks),
     "Enable endpoint hooks (design phase 8)"},
    {"hook_timeout_ms", member(&endpoint::EndpointSettings::hook_timeout_ms),
     "Timeout in ms for hook replies (default 5000)"},
    {"hook_failure_mode", member(&endpoint::EndpointConfig::hook_failure_mode),
     "Post-handshake hook fallback mode: \"fail_open\" (default) or \"fail_closed\"."},
    {"bind_addr", member(&endpoint::EndpointSettings::bind_addr),
     "Bind address e.g. `\"0.0.0.0:9000\"`, `\"127.0.0.1:0\"`, `\"[::]:0\"`"},
    {"clear_ip_transports", member(&endpoint::EndpointSettings::clear_ip_transports),
     "Relay-only mode: disable all direct IP (UDP/QUIC) transports"},
    {"clear_relay_transports", member(&endpoint::EndpointSettings::clear_relay_transports),
     "Direct IP-only mode: disable all relay transports"},
    {"portmapper_config", member(&endpoint::EndpointSettings::portmapper_config),
     "Portmapper (UPnP/NAT-PMP): \"enabled\" (default) or \"disabled\""},
    {"proxy_url", member(&endpoint::EndpointSettings::proxy_url),
     "HTTP/SOCKS proxy URL for relay/HTTPS traffic e.g. \"http://proxy.example:8080\""},
    {"proxy_from_env", member(&endpoint::EndpointSettings::proxy_from_env),
     "Read proxy from HTTP_PROXY / HTTPS_PROXY environment variables"},
    {"transport_max_concurrent_bidi_streams",
     member(&endpoint::EndpointSettings::transport_max_concurrent_bidi_streams),
     "Maximum number of incoming bidirectional QUIC streams."},
    {"transport_max_concurrent_uni_streams",
     member(&endpoint::EndpointSettings::transport_max_concurrent_uni_streams),
     "Maximum number of incoming unidirectional QUIC streams."},
    {"transport_stream_receive_window",
     member(&endpoint::EndpointSettings::transport_stream_receive_window),
     "Per-stream QUIC receive window in bytes."},
    {"transport_receive_window", member(&endpoint::EndpointSettings::transport_receive_window),
     "Per-connection QUIC receive window in bytes."},
    {"transport_send_window", member(&endpoint::EndpointSettings::transport_send_window),
     "QUIC send window in bytes."},
    {"transport_max_idle_timeout_ms",
     member(&endpoint::EndpointSettings::transport_max_idle_timeout_ms),
     "QUIC idle timeout in milliseconds."},
    {"transport_keep_alive_interval_ms",
     member(&endpoint::EndpointSettings::transport_keep_alive_interval_ms),
     "QUIC keep-alive interval in milliseconds."},
    {"transport_initial_mtu", member(&endpoint::EndpointSettings::transport_initial_mtu),
     "Initial QUIC UDP payload size before MTU discovery."},
    {"transport_datagram_receive_buffer_size",
     member(&endpoint::EndpointSettings::transport_datagram_receive_buffer_size),
     "Incoming QUIC application datagram buffer in bytes. Zero disables incoming datagrams."},
    {"transport_datagram_send_buffer_size",
     member(&endpoint::EndpointSettings::transport_datagram_send_buffer_size),
     "Outgoing QUIC application datagram buffer in bytes."},
    {"transport_send_fairness", member(&endpoint::EndpointSettings::transport_send_fairness),
     "Whether to use fair scheduling across send streams at the same priority."},
    {"transport_enable_segmentation_offload",
     member(&endpoint::EndpointSettings::transport_enable_segmentation_offload),
     "Whether to use UDP generic segmentation offload when supported."},
    {"enable_local_discovery", member(&endpoint::EndpointSettings::enable_local_discovery),
     "Enable mDNS local network discovery (default: false)"},
    {"data_dir", member(&endpoint::EndpointSettings::data_dir),
     "Node data directory for persistent state; empty = no persistent state"},
};
// The table's length sizes the argument array, the name list and the getset table, so a new row
// extends the constructor and the attributes together.
constexpr size_t kAttributeCount = std::size(kAttributes);

// --- Values to and from Python: convert.h, and the list of ALPNs here ---------------------------

using py::from_py;  // the overloads below join convert.h's rather than hide them
using py::to_py;

// Reading alpns builds a new list every time. `config.alpns.append(b"x")` therefore changes a
// temporary copy; to change the configuration the whole list must be assigned back.
PyObject* to_py(const std::vector<Bytes>& value) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(value.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < value.size(); ++i) {
    PyObject* item = to_py_bytes(value[i]);
    if (item == nullptr) return nullptr;
    // The list takes over the reference to `item`, so it is not released here.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

bool from_py(PyObject* value, const char* name, std::vector<Bytes>& out) {
  // A bare bytes object is refused even though it is a sequence: b"h3" would otherwise be walked
  // as the integers 104 and 51 rather than taken as one ALPN.
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, name, "list of bytes");
    return false;
  }
  // Working on a private list gives lists and tuples one code path, and it keeps the borrowed
  // items below alive even if the caller's list is changed meanwhile.
  Ref items = Ref::steal(PySequence_List(value));
  if (!items) return false;
  // Items are collected apart from `out` and moved in at the end. If the second of three items is
  // refused, `out` keeps its previous value, so a failed assignment leaves the configuration as it
  // was.
  std::vector<Bytes> parsed;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    auto item = to_bytes(PyList_GetItem(items.get(), i), name);
    if (!item) return false;
    parsed.push_back(item->to_vector());
  }
  out = std::move(parsed);
  return true;
}

// --- The class ------------------------------------------------------------------------------------

endpoint::EndpointConfig& config_of(PyObject* self) {
  return unbox<endpoint::EndpointConfig>(self);
}

// One getter serves all attributes. The closure is the address of the attribute's table row, put
// there by getset_table, and the type of the visited member pointer selects the to_py overload.
PyObject* get_attribute(PyObject* self, void* closure) {
  return barrier([&]() -> PyObject* {
    const auto* attribute = static_cast<const Attribute*>(closure);
    return std::visit([&](auto field) { return to_py(config_of(self).*field); }, attribute->member);
  });
}

// Stores `value` (typed, not checked) into one attribute of `config`.
bool store(endpoint::EndpointConfig& config, const Attribute& attribute, PyObject* value) {
  // The same lambda is compiled for each field type, and overload resolution on `config.*field`
  // picks the conversion. The result is false with an error set when the Python type does not fit.
  return std::visit([&](auto field) { return from_py(value, attribute.name, config.*field); },
                    attribute.member);
}

int set_attribute(PyObject* self, PyObject* value, void* closure) {
  return barrier([&]() -> int {
    const auto* attribute = static_cast<const Attribute*>(closure);
    // The interpreter calls the setter with a null value for `del config.x`. It must be caught
    // here, before store passes the value to a conversion that expects an object.
    if (value == nullptr) {
      PyErr_Format(PyExc_TypeError, "cannot delete attribute '%s'", attribute->name);
      return -1;
    }
    // Just the type is checked on assignment, for hook_failure_mode too: the check of its text in
    // config_new is not repeated here.
    return store(config_of(self), *attribute, value) ? 0 : -1;
  });
}

// Construction parses the arguments into table order, overlays the given ones on a default
// EndpointConfig, checks the hook failure mode and then boxes the result. A failure at any step
// discards the local configuration, so no half-built object reaches Python.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[kAttributeCount];
    // The names are copied out of the table once, on the first call, and kept for later ones.
    static const auto names = [] {
      std::array<const char*, kAttributeCount> out{};
      for (size_t i = 0; i < kAttributeCount; ++i) out[i] = kAttributes[i].name;
      return out;
    }();
    // parse_args takes an initializer list; build the call over the table's names.
    auto parse = [&]<size_t... I>(std::index_sequence<I...>) {
      // The index pack spells out names[0], names[1] and so on as a braced list, in table order.
      // The 1 makes only the first name required, so alpns has to remain the first row of
      // kAttributes.
      return parse_new_args("EndpointConfig", {names[I]...}, 1, args, kwargs, argv);
    };
    if (!parse(std::make_index_sequence<kAttributeCount>())) return nullptr;
    endpoint::EndpointConfig config;
    for (size_t i = 0; i < kAttributeCount; ++i) {
      // An argument left out is null and the field keeps its C++ default. An explicit None is not
      // skipped: it goes through the conversion for that field's type.
      if (argv[i] != nullptr && !store(config, kAttributes[i], argv[i])) return nullptr;
    }
    // This runs after the loop, so it sees the final text whether it was given or defaulted. The
    // parsed mode is thrown away; the configuration goes on holding the string.
    if (!endpoint::HookFailureMode::from_config_str(config.hook_failure_mode)) {
      return raise(PyExc_ValueError, endpoint::hook_failure_mode_error(config.hook_failure_mode));
    }
    return box(type, std::move(config));
  });
}

// The table is static because the type's attribute descriptors keep pointers into it. The extra
// entry stays zeroed and ends the table: with 27 attributes there are 28 entries, and table[27] is
// the terminator.
PyGetSetDef* getset_table() {
  static PyGetSetDef table[kAttributeCount + 1] = {};
  for (size_t i = 0; i < kAttributeCount; ++i) {
    // The closure parameter is a plain void*, hence the const_cast; both accessors cast it back to
    // a const Attribute and just read it. A null doc leaves the attribute without a docstring.
    table[i] = {kAttributes[i].name, get_attribute, set_attribute, kAttributes[i].doc,
                const_cast<Attribute*>(&kAttributes[i])};
  }
  return table;
}

// Calling getset_table() here means this array is initialised at run time. It must stay below
// kAttributes in this file, since objects at namespace scope are initialised in order of
// definition.
PyType_Slot config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<endpoint::EndpointConfig>)},
    {Py_tp_getset, getset_table()},
    {Py_tp_doc,
     const_cast<char*>(
         "EndpointConfig(alpns, relay_mode=None, secret_key=None, enable_monitoring=False, "
         "enable_hooks=False, hook_timeout_ms=5000, hook_failure_mode=..., bind_addr=None, "
         "clear_ip_transports=False, clear_relay_transports=False, portmapper_config=None, "
         "proxy_url=None, proxy_from_env=False, transport_max_concurrent_bidi_streams=None, "
         "transport_max_concurrent_uni_streams=None, transport_stream_receive_window=None, "
         "transport_receive_window=None, transport_send_window=None, "
         "transport_max_idle_timeout_ms=None, transport_keep_alive_interval_ms=None, "
         "transport_initial_mtu=None, transport_datagram_receive_buffer_size=None, "
         "transport_datagram_send_buffer_size=None, transport_send_fairness=None, "
         "transport_enable_segmentation_offload=None, enable_local_discovery=False, "
         "data_dir=None)\n--\n\n"
         "How an endpoint is to be built: ALPNs, identity, relays, bind address, transport\n"
         "tuning, discovery, hooks and monitoring. Values are checked when it is used.")},
    {0, nullptr},
};

PyType_Spec config_spec = {"vorel.EndpointConfig", sizeof(Box<endpoint::EndpointConfig>), 0,
                           kNetValueFlags, config_slots};
TypeCell config_type(&config_spec);

}  // namespace

// The match is exact, so subclass instances are refused. The result points into a record that
// Python code can still modify, so take what is needed during the call, as
// create_endpoint_with_config does by converting it before its task is made.
const endpoint::EndpointConfig* endpoint_config_arg(PyObject* object, const char* argument) {
  PyTypeObject* type = config_type.get();
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "EndpointConfig");
    return nullptr;
  }
  return &config_of(object);
}

int add_endpoint_config_class(PyObject* module) { return config_type.add_to(module); }

}  // namespace vorel::py
