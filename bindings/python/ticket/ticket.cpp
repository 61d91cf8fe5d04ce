// The `VorelTicket` class: ticket fields as Python values, stored as given and validated when
// the ticket is encoded. Every failure of its methods raises ValueError with the core's message.
//
// GIL: held throughout; nothing here waits.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"
#include "core/src/ticket/ticket_fields.h"

namespace vorel::py {
namespace {

using ticket::TicketFields;

// Declared early to break a cycle: new_ticket needs the type, the type's spec needs the method
// tables, and those tables name functions that call new_ticket.
PyTypeObject* ticket_type();

// --- Conversions of the field values ------------------------------------------------------------

std::optional<std::optional<std::string>> optional_string(PyObject* value, const char* argument) {
  // The outer optional says whether the conversion worked, the inner one whether there is a value.
  // A null pointer or None is a success with an empty inner optional, while a failed conversion
  // returns an empty outer one.
  if (value == nullptr || value == Py_None) return std::optional<std::string>();
  auto text = to_string(value, argument);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

// There is only one optional here, so None is not kept apart from an empty list: both are stored
// as an empty vector, and the getter returns a list in either case.
std::optional<std::vector<std::string>> optional_string_list(PyObject* value,
                                                             const char* argument) {
  if (value == nullptr || value == Py_None) return std::vector<std::string>();
  return to_string_list(value, argument);
}

// Uses the same two levels as optional_string, so absent data stays distinct from data of zero
// length.
std::optional<std::optional<std::vector<uint8_t>>> optional_bytes(PyObject* value,
                                                                  const char* argument) {
  if (value == nullptr || value == Py_None) return std::optional<std::vector<uint8_t>>();
  auto bytes = to_bytes(value, argument);
  if (!bytes) return std::nullopt;
  // The bytes are copied into a vector, so the ticket does not depend on the Python object they
  // came from.
  return std::optional<std::vector<uint8_t>>(bytes->to_vector());
}

PyObject* optional_to_py(const std::optional<std::string>& value) {
  if (!value) Py_RETURN_NONE;
  return new_str(*value);
}

PyObject* new_ticket(TicketFields fields) { return box(ticket_type(), std::move(fields)); }

// --- Construction and methods -------------------------------------------------------------------

PyObject* ticket_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    // One slot for each name in the list below, in the same order. The indexes used further down
    // rely on that order, and the 1 after the list makes only endpoint_id required.
    PyObject* argv[5];
    if (!parse_new_args("VorelTicket",
                         {"endpoint_id", "relay_addr", "direct_addrs", "credential_type",
                          "credential_data"},
                         1, args, kwargs, argv)) {
      return nullptr;
    }
    // Filled field by field and boxed only after the last conversion succeeds, so a bad argument
    // never yields a partly built ticket.
    TicketFields fields;
    auto endpoint_id = to_string(argv[0], "endpoint_id");
    if (!endpoint_id) return nullptr;
    fields.endpoint_id = std::move(*endpoint_id);
    auto relay_addr = optional_string(argv[1], "relay_addr");
    if (!relay_addr) return nullptr;
    // The dereference removes only the outer optional. The inner one, empty for None, is what the
    // field stores.
    fields.relay_addr = std::move(*relay_addr);
    auto direct_addrs = optional_string_list(argv[2], "direct_addrs");
    if (!direct_addrs) return nullptr;
    fields.direct_addrs = std::move(*direct_addrs);
    auto credential_type = optional_string(argv[3], "credential_type");
    if (!credential_type) return nullptr;
    fields.credential_type = std::move(*credential_type);
    auto credential_data = optional_bytes(argv[4], "credential_data");
    if (!credential_data) return nullptr;
    fields.credential_data = std::move(*credential_data);
    return new_ticket(std::move(fields));
  });
}

// The core ticket is rebuilt from the fields at each call and not cached, so a change made through
// a setter shows in the next encoding. Both the conversion and the encoding can fail, and each has
// its own error return.
PyObject* ticket_encode(const TicketFields& fields) {
  auto core = ticket::to_core(fields);
  if (!core) return err_to_value(core.error());
  auto bytes = ticket::encode(*core);
  if (!bytes) return err_to_value(bytes.error());
  return to_py_bytes(*bytes);
}

PyObject* ticket_to_string(const TicketFields& fields) {
  auto core = ticket::to_core(fields);
  if (!core) return err_to_value(core.error());
  auto text = ticket::to_base58_string(*core);
  if (!text) return err_to_value(text.error());
  return new_str(*text);
}

PyObject* ticket_decode(BytesObject data) {
  auto core = ticket::decode(data);
  if (!core) return err_to_value(core.error());
  // The decoded ticket is turned back into plain fields, so the result is an ordinary VorelTicket
  // whose attributes can be changed and encoded again.
  return new_ticket(ticket::from_core(*core));
}

PyObject* ticket_from_string(std::string s) {
  auto core = ticket::from_base58_str(s);
  if (!core) return err_to_value(core.error());
  return new_ticket(ticket::from_core(*core));
}

PyObject* ticket_repr(PyObject* self) {
  // CPython calls this slot with the raw object, so it unboxes the fields itself. It describes
  // them as stored, without the to_core step that encoding goes through.
  return barrier([&]() -> PyObject* { return new_str(ticket::describe(unbox<TicketFields>(self))); });
}

// --- Properties ---------------------------------------------------------------------------------

int refuse_delete(PyObject* value, const char* name) {
  // CPython calls a setter with a null value for a statement such as `del ticket.relay_addr`. The
  // optional converters treat null like None, so without this check a delete would silently clear
  // the field.
  if (value != nullptr) return 0;
  PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
  return -1;
}

// The setter of `Member`: converts like the constructor; the closure is the attribute's name.
template <auto Member, auto Convert>
int set_field(PyObject* self, PyObject* value, void* closure) {
  const auto* name = static_cast<const char*>(closure);
  return barrier([&]() -> int {
    if (refuse_delete(value, name) < 0) return -1;
    // Conversion finishes before the field is touched, so a failed assignment keeps the old value.
    // For `ticket.relay_addr = None`, refuse_delete passes because None is not null,
    // optional_string succeeds with an empty inner optional, and the getter then returns None.
    auto converted = Convert(value, name);
    if (!converted) return -1;
    unbox<TicketFields>(self).*Member = std::move(*converted);
    return 0;
  });
}

template <std::optional<std::string> TicketFields::*Member>
PyObject* get_optional_text(PyObject* self, void*) {
  return barrier([&] { return optional_to_py(unbox<TicketFields>(self).*Member); });
}

PyObject* get_endpoint_id(PyObject* self, void*) {
  return barrier([&] { return new_str(unbox<TicketFields>(self).endpoint_id); });
}

PyObject* get_direct_addrs(PyObject* self, void*) {
  return barrier([&]() -> PyObject* {
    // Each read builds a new list. Appending to `ticket.direct_addrs` therefore changes only that
    // copy; to change the ticket, assign a whole list.
    const auto& addrs = unbox<TicketFields>(self).direct_addrs;
    Ref list = Ref::steal(PyList_New(Py_ssize_t(addrs.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < addrs.size(); ++i) {
      PyObject* item = new_str(addrs[i]);
      // Returning here lets the Ref drop the list with the items set so far; the slots not yet
      // filled are null, which list deallocation accepts.
      if (item == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to the item, so it must not be released here as
      // well.
      PyList_SetItem(list.get(), Py_ssize_t(i), item);
    }
    return list.release();
  });
}

PyObject* get_credential_data(PyObject* self, void*) {
  return barrier([&]() -> PyObject* {
    const auto& data = unbox<TicketFields>(self).credential_data;
    if (!data) Py_RETURN_NONE;
    return to_py_bytes(*data);
  });
}

// The last column is the closure that set_field reads as the attribute's name for its error
// messages, so it must match the first column. The all-null row ends the table for CPython.
PyGetSetDef ticket_getset[] = {
    {"endpoint_id", get_endpoint_id, set_field<&TicketFields::endpoint_id, to_string>,
     "Endpoint ID as hex string (64 chars).", const_cast<char*>("endpoint_id")},
    {"relay_addr", get_optional_text<&TicketFields::relay_addr>,
     set_field<&TicketFields::relay_addr, optional_string>,
     "Relay address as \"ip:port\" or None.", const_cast<char*>("relay_addr")},
    {"direct_addrs", get_direct_addrs, set_field<&TicketFields::direct_addrs, optional_string_list>,
     "Direct addresses as [\"ip:port\", ...].", const_cast<char*>("direct_addrs")},
    {"credential_type", get_optional_text<&TicketFields::credential_type>,
     set_field<&TicketFields::credential_type, optional_string>,
     "Credential type: \"open\", \"consumer_rcan\", \"enrollment\", \"registry_read\", or None.",
     const_cast<char*>("credential_type")},
    {"credential_data", get_credential_data, set_field<&TicketFields::credential_data, optional_bytes>,
     "Credential data bytes (payload), or None.", const_cast<char*>("credential_data")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef ticket_methods[] = {
    method<"encode(/)", ticket_encode>("Encode to compact binary wire format."),
    static_method<"decode(data)", ticket_decode>("Decode from compact binary wire format."),
    method<"to_string(/)", ticket_to_string>("Encode to ``vorel1<base58>`` string."),
    static_method<"from_string(s)", ticket_from_string>("Parse from ``vorel1<base58>`` string."),
    kEndOfMethods,
};

// CPython takes the text signature from the part of the doc before the `--` line, so it must begin
// with the class name and should stay in step with the names and defaults in ticket_new.
PyType_Slot ticket_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "VorelTicket(endpoint_id, relay_addr=None, direct_addrs=None, "
                    "credential_type=None, credential_data=None)\n--\n\n"
                    "Compact Vorel ticket: endpoint address + optional credential.\n\n"
                    "Wire format is a compact binary encoding (max 256 bytes).\n"
                    "String format is ``vorel1<base58>``.")},
    {Py_tp_new, reinterpret_cast<void*>(ticket_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<TicketFields>)},
    {Py_tp_repr, reinterpret_cast<void*>(ticket_repr)},
    {Py_tp_getset, ticket_getset},
    {Py_tp_methods, ticket_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, so ticket_new can ignore the type it
// is given and box with ticket_type().
PyType_Spec ticket_spec = {
    "vorel.VorelTicket",
    sizeof(Box<TicketFields>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    ticket_slots,
};

TypeCell ticket_cell(&ticket_spec);

PyTypeObject* ticket_type() { return ticket_cell.get(); }

}  // namespace

int register_ticket(PyObject* module) { return ticket_cell.add_to(module); }

}  // namespace vorel::py
