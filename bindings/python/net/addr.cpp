// NodeAddr: a peer's endpoint id, optional home relay and direct addresses, with its dict and
// byte forms. Built from Python without validation; checked when dialled.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/net/internal.h"

namespace vorel::py {
namespace {

// The cast is unchecked, so `self` must already be known to be a NodeAddr. node_addr_arg compares
// the type first, and addr_repr is reached through the type's own repr slot.
endpoint::CoreNodeAddr& addr_of(PyObject* self) { return unbox<endpoint::CoreNodeAddr>(self); }

// Passing the size keeps embedded zero bytes. The text is decoded as UTF-8; bytes that are not
// valid UTF-8 give nullptr with UnicodeDecodeError set.
PyObject* to_py_string(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// An absent value becomes None, while a present but empty string stays "", so Python can tell the
// two apart.
PyObject* to_py_optional(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return to_py_string(*text);
}

PyObject* to_py_list(const std::vector<std::string>& texts) {
  // PyList_New leaves the slots null, so the list must not reach Python code until the loop has
  // filled them.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_py_string(texts[i]);
    // The Ref drops the half-filled list here; list deallocation copes with the slots that are
    // still null.
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `item`, so releasing it here as well would free
    // the string under the list.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

// Fills `addr` from the three values (borrowed; null or None where absent).
bool fill_addr(endpoint::CoreNodeAddr& addr, PyObject* endpoint_id, PyObject* relay_url,
               PyObject* direct_addresses) {
  // A failed conversion returns with `addr` possibly half filled; both callers then discard it.
  auto id = to_string(endpoint_id, "endpoint_id");
  if (!id) return false;
  addr.endpoint_id = std::move(*id);
  // Null means an argument left out or a missing dict key. It is treated like None, and the field
  // keeps its default.
  if (relay_url != nullptr && relay_url != Py_None) {
    auto url = to_string(relay_url, "relay_url");
    if (!url) return false;
    addr.relay_url = std::move(*url);
  }
  if (direct_addresses != nullptr && direct_addresses != Py_None) {
    auto list = to_string_list(direct_addresses, "direct_addresses");
    if (!list) return false;
    addr.direct_addresses = std::move(*list);
  }
  return true;
}

PyObject* addr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[3];
    // Just endpoint_id is required. Arguments that were left out reach fill_addr as null.
    if (!parse_new_args("NodeAddr", {"endpoint_id", "relay_url", "direct_addresses"}, 1, args,
                        kwargs, argv)) {
      return nullptr;
    }
    endpoint::CoreNodeAddr addr;
    if (!fill_addr(addr, argv[0], argv[1], argv[2])) return nullptr;
    return box(type, std::move(addr));
  });
}

PyObject* to_dict(const endpoint::CoreNodeAddr& addr) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref id = Ref::steal(to_py_string(addr.endpoint_id));
  Ref relay = Ref::steal(to_py_optional(addr.relay_url));
  Ref direct = Ref::steal(to_py_list(addr.direct_addresses));
  if (!id || !relay || !direct) return nullptr;
  // PyDict_SetItemString takes its own references, unlike PyList_SetItem, so the three Refs still
  // release theirs on return.
  if (PyDict_SetItemString(dict.get(), "endpoint_id", id.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "relay_url", relay.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "direct_addresses", direct.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* from_dict(PyObject* data) {
  if (!PyDict_Check(data)) {
    raise_wrong_type(data, "data", "dict");
    return nullptr;
  }
  // A missing key gives null without an exception, so the next line has to set one before
  // returning.
  PyObject* id = PyDict_GetItemString(data, "endpoint_id");  // borrowed
  if (id == nullptr) return err_to_py("missing endpoint_id");
  endpoint::CoreNodeAddr addr;
  // The optional keys take the same path as omitted constructor arguments: {"endpoint_id": "ab"}
  // gives an address with no relay and no direct addresses. Other keys in the dict are ignored.
  if (!fill_addr(addr, id, PyDict_GetItemString(data, "relay_url"),
                 PyDict_GetItemString(data, "direct_addresses"))) {
    return nullptr;
  }
  return new_node_addr(std::move(addr));
}

std::vector<uint8_t> to_bytes_method(const endpoint::CoreNodeAddr& addr) { return addr.to_bytes(); }

PyObject* from_bytes(ByteArg data) {
  auto addr = endpoint::CoreNodeAddr::from_bytes(data.span());
  if (!addr) return err_to_py(addr.error());
  return new_node_addr(std::move(*addr));
}

// The interpreter calls this straight from the type slot, so it sets up barrier itself, as
// addr_new does; the entries of addr_methods go through the method wrappers instead.
PyObject* addr_repr(PyObject* self) {
  return barrier([&] { return to_py_string(addr_of(self).debug_text()); });
}

PyGetSetDef addr_getset[] = {
    attribute<&endpoint::CoreNodeAddr::endpoint_id>("endpoint_id", "The peer's endpoint id."),
    attribute<&endpoint::CoreNodeAddr::relay_url>("relay_url",
                                                  "URL of the peer's home relay, or None."),
    attribute<&endpoint::CoreNodeAddr::direct_addresses>(
        "direct_addresses", "The peer's direct UDP addresses (a new list)."),
    kEndOfGetters,
};

PyMethodDef addr_methods[] = {
    method<"to_dict(/)", to_dict>(
        "{\"endpoint_id\": str, \"relay_url\": str or None, \"direct_addresses\": [str]}."),
    static_method<"from_dict(data)", from_dict>(
        "Build a NodeAddr from the dict form of to_dict()."),
    method<"to_bytes(/)", to_bytes_method>(
        "Line form: endpoint id, relay URL (or empty), then one direct address per line."),
    static_method<"from_bytes(data)", from_bytes>("Parse the line form of to_bytes()."),
    kEndOfMethods,
};

PyType_Slot addr_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(addr_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<endpoint::CoreNodeAddr>)},
    {Py_tp_getset, addr_getset},
    {Py_tp_methods, addr_methods},
    {Py_tp_repr, reinterpret_cast<void*>(addr_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "NodeAddr(endpoint_id, relay_url=None, direct_addresses=None)\n--\n\n"
                    "A peer's address: endpoint id, optional home relay URL, direct addresses.")},
    {0, nullptr},
};

// The size must be that of the same Box that box() fills and box_dealloc destroys; change the held
// type in all of these places together.
PyType_Spec addr_spec = {"vorel.NodeAddr", sizeof(Box<endpoint::CoreNodeAddr>), 0, kNetValueFlags,
                         addr_slots};
TypeCell addr_type(&addr_spec);

}  // namespace

PyObject* new_node_addr(endpoint::CoreNodeAddr addr) {
  PyTypeObject* type = addr_type.get();
  return type ? box(type, std::move(addr)) : nullptr;
}

// The comparison is exact, so an instance of a subclass would be refused too. The pointer leads
// into the Python object and is good only while that object lives; copy the address before handing
// it to a task.
const endpoint::CoreNodeAddr* node_addr_arg(PyObject* object, const char* argument) {
  PyTypeObject* type = addr_type.get();
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "NodeAddr");
    return nullptr;
  }
  return &addr_of(object);
}

int add_node_addr_class(PyObject* module) { return addr_type.add_to(module); }

}  // namespace vorel::py
