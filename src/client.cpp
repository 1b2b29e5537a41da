// HaystackClient (HTTP), WsClient (WebSocket) and TlsConfig. Every client
// method converts its arguments with the interpreter lock held, then runs
// one operation of the core client on the client run time and waits for it
// with the lock released; the object and its object arguments stay borrowed
// (shared) across the wait.
#include "client.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <pellory/client.hpp>
#include <pellory/tls.hpp>
#include <pellory/transport/http.hpp>
#include <pellory/transport/ws.hpp>

#include "convert.hpp"
#include "data.hpp"
#include "exceptions.hpp"
#include "runtime.hpp"

namespace tarnwick::client {

namespace qd = quillet::data;
using data::PyHDict;
using data::PyHGrid;
using data::Reading;
using HttpClientT = pellory::HaystackClient<pellory::transport::http::HttpTransport>;
using WsClientT = pellory::HaystackClient<pellory::transport::ws::WsTransport>;

// Turns a core client error into the binding's client exception, using the error's text.
void client_err(const pellory::ClientError& err) { exceptions::raise_client(err.to_string()); }

// The binding types: one connected core client, or one TLS configuration,
// each behind a borrow flag.
struct PyHaystackClient : Cell<HttpClientT> {};
struct PyWsClient : Cell<WsClientT> {};
// Holds a loaded TlsConfig; connect_tls reads it under a shared hold and copies it.
struct PyTlsConfig : Cell<pellory::tls::TlsConfig> {};

namespace {

// ---- waiting on the run time ------------------------------------------------------

// Runs `task` on the client run time with the interpreter lock released.
// The result travels in an optional, so results without a default value
// (connected clients) pass through the future as well.
template <class T>
T wait(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  // A coroutine's parameters are moved into its frame, so taking the task by value keeps it alive
  // for as long as the wrapper runs. Capturing nothing means nothing the frame uses lives on
  // wait's stack.
  auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  // block_on runs the wrapper to completion, and the value is then moved out of the optional.
  return std::move(*runtime::block_on(rt, wrap(std::move(task))));
}

// Takes the result by value so the grid moves, not copies, into the new HGrid object. An error
// raises the client exception instead.
PyObject* grid_result(pellory::ClientResult<qd::HGrid> r) {
  if (!r) client_err(r.error());
  return PyHGrid::from_core(std::move(*r));
}

// ---- argument helpers ----------------------------------------------------------------

bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

// A non-negative integer (anything with __index__) up to 2**64 - 1.
uint64_t arg_u64(PyObject* obj, const char* name) {
  // PyNumber_Index accepts int and anything with __index__, and refuses floats and strings. A
  // refusal becomes an argument error for this name.
  PyObject* idx = PyNumber_Index(obj);
  if (idx == nullptr) throw_argument_error(name);
  // held releases the index object on every exit, including the throws below.
  py::object held = steal(idx);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  // The all-ones value is also a valid result, so PyErr_Occurred decides. A negative input, or one
  // of 2**64 or more, fails here: -1 and 2**64 both raise.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_argument_error(name);
  return static_cast<uint64_t>(v);
}

std::optional<uint64_t> arg_opt_u64(PyObject* obj, const char* name) {
  // Absent or None gives nullopt; for read's limit that means no limit.
  if (!given(obj)) return std::nullopt;
  return arg_u64(obj, name);
}

// A priority level: a machine integer within 0..255.
uint8_t arg_level(PyObject* obj, const char* name) {
  // The range is checked after the machine-integer conversion: 17 gives 17, while 256 or -1 go to
  // out_of_range.
  const int64_t v = arg_i64(obj, name);
  if (v < 0 || v > 255) out_of_range();
  return static_cast<uint8_t>(v);
}

// A sequence of str (a str itself is refused), in order.
std::vector<std::string> arg_str_list(PyObject* obj, const char* name) {
  std::vector<std::string> out;
  // Every item must be a str, and a bad item is reported under the list's parameter name.
  for (const py::object& item : arg_sequence(obj, name)) out.push_back(arg_str(item.ptr(), name));
  return out;
}

// The view points into the caller's optional, which must outlive the awaited call; the op bodies
// keep it in a local that does.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A sequence of HDict objects, each held (shared) while the readings live.
// A deque: readings never move once made.
using DictReadings = std::deque<Reading<PyHDict>>;
void arg_dict_list(PyObject* obj, const char* name, std::vector<py::object>& items,
                   DictReadings& out) {
  // items owns a reference to each element, so the objects the readings use stay alive as long as
  // items does.
  items = arg_sequence(obj, name);
  // Each element is checked against the HDict type here; a non-HDict is reported under this
  // parameter name.
  for (const py::object& item : items) out.emplace_back(item.ptr(), data::hdict_type(), "HDict", name);
}

std::vector<qd::HDict> copies_of(const DictReadings& readings) {
  std::vector<qd::HDict> out;
  out.reserve(readings.size());
  // Copies each dict out of its reading, so the core call gets values it owns.
  for (const auto& r : readings) out.push_back(*r);
  return out;
}

// ---- the shared call path ------------------------------------------------------------

using Args = PyObject* const*;

// Binds the arguments (at most four), holds the object (shared) and hands
// its client and the bound arguments to `body`.
template <class W, class F>
PyObject* client_method(const Signature& sig, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guard([&] {
    // Zeroed, so arguments the caller left out are null, which given() treats as absent.
    PyObject* a[4] = {};
    // A method with no parameters passes a null buffer instead.
    parse_args(sig, args, nargs, kwnames, sig.names.empty() ? nullptr : a);
    // Each entry is registered in the method table of W's own type, so self is a W here.
    auto& w = *reinterpret_cast<W*>(self);
    // The shared hold lasts until body returns, so it covers the whole wait on the run time.
    SharedHold hold(w.flag);
    // The client is passed const, so a body can only call const operations of the core client.
    return body(std::as_const(w.value), static_cast<Args>(a));
  });
}

// Every op template takes and forwards the same five parameters; these macros keep the two lists
// identical.
#define TW_OP_PARAMS \
  const Signature &sig, PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames
#define TW_OP_FORWARD sig, self, args, nargs, kwnames

// ---- op bodies, shared by both client classes ------------------------------------------

template <class W, class Op>
PyObject* no_arg_op(TW_OP_PARAMS, Op op) {
  // There is nothing to convert, but the lambda still takes the Args slot, so every body has the
  // shape client_method calls.
  return client_method<W>(TW_OP_FORWARD, [&](const auto& c, Args) {
    runtime::Runtime& rt = get_runtime();
    // op only builds the awaitable; the request itself runs inside wait.
    return grid_result(wait(rt, op(c)));
  });
}

template <class W>
PyObject* op_about(TW_OP_PARAMS) {
  // One template serves both classes: W picks the cell type, and with it the client.
  return no_arg_op<W>(TW_OP_FORWARD, [](const auto& c) { return c.about(); });
}
template <class W>
PyObject* op_ops(TW_OP_PARAMS) {
  return no_arg_op<W>(TW_OP_FORWARD, [](const auto& c) { return c.ops(); });
}
template <class W>
PyObject* op_formats(TW_OP_PARAMS) {
  return no_arg_op<W>(TW_OP_FORWARD, [](const auto& c) { return c.formats(); });
}
template <class W>
PyObject* op_libs(TW_OP_PARAMS) {
  return no_arg_op<W>(TW_OP_FORWARD, [](const auto& c) { return c.libs(); });
}

template <class W>
PyObject* op_read(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    // Arguments are converted in order with the lock held, and the run time is taken only then.
    // filter is required; limit may be None or left out.
    const std::string filter = arg_str(a[0], "filter");
    const std::optional<uint64_t> limit = arg_opt_u64(a[1], "limit");
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.read(filter, limit)));
  });
}

template <class W>
PyObject* op_read_by_ids(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    // ids is converted in full before any request is made, so one non-str item fails the call
    // without network traffic.
    const std::vector<std::string> ids = arg_str_list(a[0], "ids");
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.read_by_ids(ids)));
  });
}

// One optional text: nav, defs and specs.
template <class W, class Op>
PyObject* opt_text_op(TW_OP_PARAMS, const char* name, Op op) {
  return client_method<W>(TW_OP_FORWARD, [&](const auto& c, Args a) {
    // text lives until the lambda returns, so the view opt_view makes stays valid across the wait.
    const std::optional<std::string> text = arg_opt_str(a[0], name);
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, op(c, opt_view(text))));
  });
}

template <class W>
PyObject* op_nav(TW_OP_PARAMS) {
  // The name passed in labels argument errors, here nav_id.
  return opt_text_op<W>(TW_OP_FORWARD, "nav_id",
                        [](const auto& c, std::optional<std::string_view> v) { return c.nav(v); });
}
template <class W>
PyObject* op_defs(TW_OP_PARAMS) {
  return opt_text_op<W>(TW_OP_FORWARD, "filter",
                        [](const auto& c, std::optional<std::string_view> v) { return c.defs(v); });
}
template <class W>
PyObject* op_specs(TW_OP_PARAMS) {
  return opt_text_op<W>(TW_OP_FORWARD, "lib",
                        [](const auto& c, std::optional<std::string_view> v) { return c.specs(v); });
}

// One required text: watch_poll, spec, unload_lib and export_lib.
template <class W, class Op>
PyObject* text_op(TW_OP_PARAMS, const char* name, Op op) {
  return client_method<W>(TW_OP_FORWARD, [&](const auto& c, Args a) {
    // text owns the string the view refers to during the wait.
    const std::string text = arg_str(a[0], name);
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, op(c, std::string_view(text))));
  });
}

template <class W>
PyObject* op_watch_poll(TW_OP_PARAMS) {
  return text_op<W>(TW_OP_FORWARD, "watch_id",
                    [](const auto& c, std::string_view v) { return c.watch_poll(v); });
}
template <class W>
PyObject* op_spec(TW_OP_PARAMS) {
  return text_op<W>(TW_OP_FORWARD, "qname", [](const auto& c, std::string_view v) { return c.spec(v); });
}
template <class W>
PyObject* op_unload_lib(TW_OP_PARAMS) {
  return text_op<W>(TW_OP_FORWARD, "name",
                    [](const auto& c, std::string_view v) { return c.unload_lib(v); });
}
template <class W>
PyObject* op_export_lib(TW_OP_PARAMS) {
  return text_op<W>(TW_OP_FORWARD, "name",
                    [](const auto& c, std::string_view v) { return c.export_lib(v); });
}

template <class W>
PyObject* op_watch_sub(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::vector<std::string> ids = arg_str_list(a[0], "ids");
    // A lease of None, or none given, becomes nullopt and reaches the core call as an empty
    // optional view.
    const std::optional<std::string> lease = arg_opt_str(a[1], "lease");
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.watch_sub(ids, opt_view(lease))));
  });
}

template <class W>
PyObject* op_watch_unsub(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string watch_id = arg_str(a[0], "watch_id");
    std::vector<std::string> ids;
    // ids left out or None sends an empty list to the core call.
    if (given(a[1])) ids = arg_str_list(a[1], "ids");
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.watch_unsub(watch_id, ids)));
  });
}

template <class W>
PyObject* op_point_write(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string id = arg_str(a[0], "id");
    // level is range-checked to 0..255 before val is converted.
    const uint8_t level = arg_level(a[1], "level");
    runtime::Runtime& rt = get_runtime();
    // The value converts after the run time is taken, without an argument
    // prefix on its errors.
    quillet::kinds::Kind val = convert::py_to_kind(a[2]);
    return grid_result(wait(rt, c.point_write(id, level, std::move(val))));
  });
}

template <class W>
PyObject* op_his_read(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string id = arg_str(a[0], "id");
    // Both id and range are required strings and are passed as written; the core decides which
    // range forms it accepts.
    const std::string range = arg_str(a[1], "range");
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.his_read(id, range)));
  });
}

template <class W>
PyObject* op_his_write(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string id = arg_str(a[0], "id");
    // objs holds the objects the readings refer to. It is declared before items, so it is
    // destroyed after them.
    std::vector<py::object> objs;
    DictReadings items;
    arg_dict_list(a[1], "items", objs, items);
    runtime::Runtime& rt = get_runtime();
    // The rows are copied before the wait, so the core request owns them.
    return grid_result(wait(rt, c.his_write(id, copies_of(items))));
  });
}

template <class W>
PyObject* op_invoke_action(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string id = arg_str(a[0], "id");
    const std::string action = arg_str(a[1], "action");
    // The reading sits in an optional, so it exists only when args was given.
    std::optional<Reading<PyHDict>> dict_arg;
    if (given(a[2])) dict_arg.emplace(a[2], data::hdict_type(), "HDict", "args");
    runtime::Runtime& rt = get_runtime();
    // With no args an empty HDict is sent; otherwise the dict is copied under its reading before
    // the wait.
    qd::HDict dict = dict_arg ? **dict_arg : qd::HDict();
    return grid_result(wait(rt, c.invoke_action(id, action, std::move(dict))));
  });
}

template <class W>
PyObject* op_load_lib(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string name = arg_str(a[0], "name");
    const std::string source = arg_str(a[1], "source");
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.load_lib(name, source)));
  });
}

template <class W>
PyObject* op_validate(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    // Same order as in his_write: objs comes first, so it outlives the readings.
    std::vector<py::object> objs;
    DictReadings entities;
    arg_dict_list(a[0], "entities", objs, entities);
    runtime::Runtime& rt = get_runtime();
    return grid_result(wait(rt, c.validate(copies_of(entities))));
  });
}

template <class W>
PyObject* op_call(TW_OP_PARAMS) {
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args a) {
    const std::string op = arg_str(a[0], "op");
    // Read in place, held for the whole call.
    Reading<PyHGrid> req(a[1], data::hgrid_type(), "HGrid", "req");
    runtime::Runtime& rt = get_runtime();
    // The request grid is passed by reference, so the reading must last until wait returns, and it
    // does.
    return grid_result(wait(rt, c.call(op, *req)));
  });
}

template <class W>
PyObject* op_close(TW_OP_PARAMS) {
  // close has no grid, so the lambda states its PyObject* result and returns None itself.
  return client_method<W>(TW_OP_FORWARD, [](const auto& c, Args) -> PyObject* {
    runtime::Runtime& rt = get_runtime();
    // A void result carries only success or the error.
    pellory::ClientResult<void> r = wait(rt, c.close());
    if (!r) client_err(r.error());
    Py_RETURN_NONE;
  });
}

// One vectorcall entry per class and method, each with its own signature.
#define TW_OP(W, fn, display, required, ...)                                                \
  PyObject* fn##_##W(PyObject* self, PyObject* const* args, Py_ssize_t nargs,               \
                     PyObject* kwnames) {                                                   \
    static const Signature sig{display, {__VA_ARGS__}, required};                           \
    return fn<W>(sig, self, args, nargs, kwnames);                                          \
  }

// ---- HaystackClient --------------------------------------------------------------------

PyObject* http_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // connect is static: it builds a new object instead of using self.
  return guard([&] {
    static const Signature sig{"HaystackClient.connect()", {"url", "username", "password"}, 3};
    PyObject* a[3];
    parse_args(sig, args, nargs, kwnames, a);
    // Each string is converted before the run time is taken, so a bad argument never reaches the
    // network.
    std::string url = arg_str(a[0], "url");
    std::string username = arg_str(a[1], "username");
    std::string password = arg_str(a[2], "password");
    runtime::Runtime& rt = get_runtime();
    auto r = wait(rt, pellory::transport::http::connect(std::move(url), std::move(username),
                                                        std::move(password)));
    if (!r) client_err(r.error());
    // The connected client moves into a new cell of the HaystackClient type.
    return make_cell<PyHaystackClient>(haystack_client_type(), std::move(*r));
  });
}

PyObject* http_connect_tls(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{
        "HaystackClient.connect_tls()", {"url", "username", "password", "tls"}, 4};
    PyObject* a[4];
    parse_args(sig, args, nargs, kwnames, a);
    std::string url = arg_str(a[0], "url");
    std::string username = arg_str(a[1], "username");
    std::string password = arg_str(a[2], "password");
    // tls must be a TlsConfig instance. Anything else, None included, is refused with the name
    // tls.
    if (!is_instance(a[3], tls_config_type())) throw_not_instance(a[3], "TlsConfig", "tls");
    auto& tls = *reinterpret_cast<PyTlsConfig*>(a[3]);
    // The shared hold keeps the TlsConfig readable while its value is copied.
    SharedHold hold(tls.flag);
    runtime::Runtime& rt = get_runtime();
    pellory::tls::TlsConfig config = tls.value;  // the Python object keeps its bytes
    auto r = wait(rt, pellory::tls::connect_with_tls(std::move(url), std::move(username),
                                                     std::move(password), std::move(config)));
    // A failed connection raises the client exception, and no object is made.
    if (!r) client_err(r.error());
    return make_cell<PyHaystackClient>(haystack_client_type(), std::move(*r));
  });
}

// Each line defines a function named after the op and the class, such as op_read_PyHaystackClient.
// The number counts the required leading names, so read needs filter and may omit limit.
TW_OP(PyHaystackClient, op_about, "HaystackClient.about()", 0)
TW_OP(PyHaystackClient, op_ops, "HaystackClient.ops()", 0)
TW_OP(PyHaystackClient, op_formats, "HaystackClient.formats()", 0)
TW_OP(PyHaystackClient, op_libs, "HaystackClient.libs()", 0)
TW_OP(PyHaystackClient, op_read, "HaystackClient.read()", 1, "filter", "limit")
TW_OP(PyHaystackClient, op_read_by_ids, "HaystackClient.read_by_ids()", 1, "ids")
TW_OP(PyHaystackClient, op_nav, "HaystackClient.nav()", 0, "nav_id")
TW_OP(PyHaystackClient, op_defs, "HaystackClient.defs()", 0, "filter")
TW_OP(PyHaystackClient, op_watch_sub, "HaystackClient.watch_sub()", 1, "ids", "lease")
TW_OP(PyHaystackClient, op_watch_poll, "HaystackClient.watch_poll()", 1, "watch_id")
TW_OP(PyHaystackClient, op_watch_unsub, "HaystackClient.watch_unsub()", 1, "watch_id", "ids")
TW_OP(PyHaystackClient, op_point_write, "HaystackClient.point_write()", 3, "id", "level", "val")
TW_OP(PyHaystackClient, op_his_read, "HaystackClient.his_read()", 2, "id", "range")
TW_OP(PyHaystackClient, op_his_write, "HaystackClient.his_write()", 2, "id", "items")
TW_OP(PyHaystackClient, op_invoke_action, "HaystackClient.invoke_action()", 2, "id", "action",
      "args")
TW_OP(PyHaystackClient, op_specs, "HaystackClient.specs()", 0, "lib")
TW_OP(PyHaystackClient, op_spec, "HaystackClient.spec()", 1, "qname")
TW_OP(PyHaystackClient, op_load_lib, "HaystackClient.load_lib()", 2, "name", "source")
TW_OP(PyHaystackClient, op_unload_lib, "HaystackClient.unload_lib()", 1, "name")
TW_OP(PyHaystackClient, op_export_lib, "HaystackClient.export_lib()", 1, "name")
TW_OP(PyHaystackClient, op_validate, "HaystackClient.validate()", 1, "entities")
TW_OP(PyHaystackClient, op_close, "HaystackClient.close()", 0)
TW_OP(PyHaystackClient, op_call, "HaystackClient.call()", 2, "op", "req")

PyObject* http_repr(PyObject* self) {
  // The repr names the transport only, never the URL or the user.
  return read_cell<PyHaystackClient>(self, [](const HttpClientT&) {
    return str_obj("HaystackClient(http)");
  });
}

// The docstrings the two client classes share.
#define TW_DOC_READ                                                                         \
  "read($self, filter, limit=None)\n--\n\n"                                                 \
  "Read entities matching a Haystack filter expression.\n\n"                                \
  "Args:\n"                                                                                 \
  "    filter: Haystack filter expression (e.g. \"site\", \"point and siteRef==@s1\")\n"    \
  "    limit: Maximum number of results (None for unlimited)"
#define TW_DOC_READ_BY_IDS                                                                  \
  "read_by_ids($self, ids)\n--\n\n"                                                         \
  "Read entities by their ref ID strings.\n\n"                                              \
  "Args:\n"                                                                                 \
  "    ids: List of entity ID strings (without the leading @)"
#define TW_DOC_NAV                                                                          \
  "nav($self, nav_id=None)\n--\n\n"                                                         \
  "Navigate the entity tree.\n\n"                                                           \
  "Args:\n"                                                                                 \
  "    nav_id: Navigation ID to expand (None for the root)"
#define TW_DOC_WATCH_SUB                                                                    \
  "watch_sub($self, ids, lease=None)\n--\n\n"                                               \
  "Subscribe to entity watches for real-time updates.\n\n"                                  \
  "Args:\n"                                                                                 \
  "    ids: List of entity ID strings to watch\n"                                           \
  "    lease: Optional lease duration (e.g. \"1min\")"
#define TW_DOC_WATCH_POLL                                                                   \
  "watch_poll($self, watch_id)\n--\n\n"                                                     \
  "Poll a watch for changed entities since last poll.\n\n"                                  \
  "Args:\n"                                                                                 \
  "    watch_id: The watch identifier returned by watch_sub"
#define TW_DOC_HIS_READ                                                                     \
  "his_read($self, id, range)\n--\n\n"                                                      \
  "Read historical time-series data for a point.\n\n"                                       \
  "Args:\n"                                                                                 \
  "    id: Point entity ID string\n"                                                        \
  "    range: Date range (e.g. \"today\", \"yesterday\", \"2024-01-01,2024-01-31\")"
#define TW_DOC_POINT_WRITE                                                                  \
  "point_write($self, id, level, val)\n--\n\n"                                              \
  "Write a value to a writable point at a priority level.\n\n"                              \
  "Args:\n"                                                                                 \
  "    id: Point entity ID string\n"                                                        \
  "    level: Priority level (1-17)\n"                                                      \
  "    val: Value to write (Number, Bool, Str, or None to release)"

// The table ends with the all-null entry CPython looks for. connect and connect_tls carry
// METH_STATIC, so they run without an instance.
PyMethodDef http_methods[] = {
    {"connect", TW_FN(http_connect), kFast | METH_STATIC,
     "connect(url, username, password)\n--\n\n"
     "Connect to a Haystack server over HTTP with SCRAM auth.\n\n"
     "Args:\n"
     "    url: Base URL of the server's API (e.g. \"http://localhost:8080/api\")\n"
     "    username: User name\n"
     "    password: Password"},
    {"connect_tls", TW_FN(http_connect_tls), kFast | METH_STATIC,
     "connect_tls(url, username, password, tls)\n--\n\n"
     "Connect with mTLS.\n\n"
     "Args:\n"
     "    url: Base URL of the server's API (https)\n"
     "    username: User name\n"
     "    password: Password\n"
     "    tls: TlsConfig with the client certificate, key and optional CA"},
    {"about", TW_FN(op_about_PyHaystackClient), kFast,
     "about($self)\n--\n\nQuery the server's about information."},
    {"ops", TW_FN(op_ops_PyHaystackClient), kFast,
     "ops($self)\n--\n\nQuery the list of operations supported by the server."},
    {"formats", TW_FN(op_formats_PyHaystackClient), kFast,
     "formats($self)\n--\n\nQuery the wire formats supported by the server."},
    {"libs", TW_FN(op_libs_PyHaystackClient), kFast,
     "libs($self)\n--\n\nQuery the ontology libraries loaded on the server."},
    {"read", TW_FN(op_read_PyHaystackClient), kFast, TW_DOC_READ},
    {"read_by_ids", TW_FN(op_read_by_ids_PyHaystackClient), kFast, TW_DOC_READ_BY_IDS},
    {"nav", TW_FN(op_nav_PyHaystackClient), kFast, TW_DOC_NAV},
    {"defs", TW_FN(op_defs_PyHaystackClient), kFast,
     "defs($self, filter=None)\n--\n\nQuery ontology definitions.\n\n"
     "Args:\n"
     "    filter: Optional filter over the defs"},
    {"watch_sub", TW_FN(op_watch_sub_PyHaystackClient), kFast, TW_DOC_WATCH_SUB},
    {"watch_poll", TW_FN(op_watch_poll_PyHaystackClient), kFast, TW_DOC_WATCH_POLL},
    {"watch_unsub", TW_FN(op_watch_unsub_PyHaystackClient), kFast,
     "watch_unsub($self, watch_id, ids=None)\n--\n\nUnsubscribe from a watch.\n\n"
     "Args:\n"
     "    watch_id: The watch identifier\n"
     "    ids: Entity ID strings to remove (None for none)"},
    {"point_write", TW_FN(op_point_write_PyHaystackClient), kFast, TW_DOC_POINT_WRITE},
    {"his_read", TW_FN(op_his_read_PyHaystackClient), kFast, TW_DOC_HIS_READ},
    {"his_write", TW_FN(op_his_write_PyHaystackClient), kFast,
     "his_write($self, id, items)\n--\n\nWrite historical time-series data for a point.\n\n"
     "Args:\n"
     "    id: Point entity ID string\n"
     "    items: List of HDict rows, each with a \"ts\" DateTime and a \"val\""},
    {"invoke_action", TW_FN(op_invoke_action_PyHaystackClient), kFast,
     "invoke_action($self, id, action, args=None)\n--\n\nInvoke a named action on an entity.\n\n"
     "Args:\n"
     "    id: Entity ID string\n"
     "    action: Action name\n"
     "    args: Optional HDict of action arguments"},
    {"specs", TW_FN(op_specs_PyHaystackClient), kFast,
     "specs($self, lib=None)\n--\n\nQuery ontology specs (entity type definitions).\n\n"
     "Args:\n"
     "    lib: Optional library name"},
    {"spec", TW_FN(op_spec_PyHaystackClient), kFast,
     "spec($self, qname)\n--\n\nGet a single ontology spec by qualified name.\n\n"
     "Args:\n"
     "    qname: Qualified spec name (e.g. \"ph::Site\")"},
    {"load_lib", TW_FN(op_load_lib_PyHaystackClient), kFast,
     "load_lib($self, name, source)\n--\n\nLoad an ontology library from Trio source.\n\n"
     "Args:\n"
     "    name: Library name\n"
     "    source: Library source text"},
    {"unload_lib", TW_FN(op_unload_lib_PyHaystackClient), kFast,
     "unload_lib($self, name)\n--\n\nUnload an ontology library by name."},
    {"export_lib", TW_FN(op_export_lib_PyHaystackClient), kFast,
     "export_lib($self, name)\n--\n\nExport an ontology library as Trio source."},
    {"validate", TW_FN(op_validate_PyHaystackClient), kFast,
     "validate($self, entities)\n--\n\nValidate entities against the server's ontology "
     "namespace.\n\n"
     "Args:\n"
     "    entities: List of HDict entities"},
    {"close", TW_FN(op_close_PyHaystackClient), kFast,
     "close($self)\n--\n\nClose the client connection and release resources."},
    {"call", TW_FN(op_call_PyHaystackClient), kFast,
     "call($self, op, req)\n--\n\nSend a raw op request. Returns the response grid.\n\n"
     "Args:\n"
     "    op: Op name (e.g. \"read\")\n"
     "    req: Request HGrid"},
    {nullptr, nullptr, 0, nullptr}};

// ---- WsClient ---------------------------------------------------------------------------

PyObject* ws_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{
        "WsClient.connect()", {"url", "ws_url", "username", "password"}, 4};
    PyObject* a[4];
    parse_args(sig, args, nargs, kwnames, a);
    // url and ws_url are both required and reach the core connect as two separate strings.
    std::string url = arg_str(a[0], "url");
    std::string ws_url = arg_str(a[1], "ws_url");
    std::string username = arg_str(a[2], "username");
    std::string password = arg_str(a[3], "password");
    runtime::Runtime& rt = get_runtime();
    auto r = wait(rt, pellory::transport::ws::connect_ws(std::move(url), std::move(ws_url),
                                                         std::move(username), std::move(password)));
    // A failure raises the client exception, and no WsClient is made.
    if (!r) client_err(r.error());
    return make_cell<PyWsClient>(ws_client_type(), std::move(*r));
  });
}

// WsClient exposes a subset of the ops. It has no formats, libs, defs, watch_unsub, his_write,
// invoke_action or validate, and none of the library or spec ops.
TW_OP(PyWsClient, op_about, "WsClient.about()", 0)
TW_OP(PyWsClient, op_ops, "WsClient.ops()", 0)
TW_OP(PyWsClient, op_read, "WsClient.read()", 1, "filter", "limit")
TW_OP(PyWsClient, op_read_by_ids, "WsClient.read_by_ids()", 1, "ids")
TW_OP(PyWsClient, op_nav, "WsClient.nav()", 0, "nav_id")
TW_OP(PyWsClient, op_watch_sub, "WsClient.watch_sub()", 1, "ids", "lease")
TW_OP(PyWsClient, op_watch_poll, "WsClient.watch_poll()", 1, "watch_id")
TW_OP(PyWsClient, op_his_read, "WsClient.his_read()", 2, "id", "range")
TW_OP(PyWsClient, op_point_write, "WsClient.point_write()", 3, "id", "level", "val")
TW_OP(PyWsClient, op_call, "WsClient.call()", 2, "op", "req")
TW_OP(PyWsClient, op_close, "WsClient.close()", 0)

PyObject* ws_repr(PyObject* self) {
  // Like the HTTP repr, this names only the transport.
  return read_cell<PyWsClient>(self, [](const WsClientT&) { return str_obj("WsClient(websocket)"); });
}

// Same sentinel rule as http_methods; only connect is static.
PyMethodDef ws_methods[] = {
    {"connect", TW_FN(ws_connect), kFast | METH_STATIC,
     "connect(url, ws_url, username, password)\n--\n\n"
     "Connect via HTTP for auth, then upgrade to WebSocket for ops.\n\n"
     "Args:\n"
     "    url: HTTP base URL for authentication (e.g. \"http://localhost:8080/api\")\n"
     "    ws_url: WebSocket URL (e.g. \"ws://localhost:8080/api/ws\")\n"
     "    username: User name\n"
     "    password: Password"},
    {"about", TW_FN(op_about_PyWsClient), kFast,
     "about($self)\n--\n\nQuery the server's about information over WebSocket."},
    {"ops", TW_FN(op_ops_PyWsClient), kFast,
     "ops($self)\n--\n\nQuery supported operations over WebSocket."},
    {"read", TW_FN(op_read_PyWsClient), kFast, TW_DOC_READ},
    {"read_by_ids", TW_FN(op_read_by_ids_PyWsClient), kFast, TW_DOC_READ_BY_IDS},
    {"nav", TW_FN(op_nav_PyWsClient), kFast, TW_DOC_NAV},
    {"watch_sub", TW_FN(op_watch_sub_PyWsClient), kFast, TW_DOC_WATCH_SUB},
    {"watch_poll", TW_FN(op_watch_poll_PyWsClient), kFast, TW_DOC_WATCH_POLL},
    {"his_read", TW_FN(op_his_read_PyWsClient), kFast, TW_DOC_HIS_READ},
    {"point_write", TW_FN(op_point_write_PyWsClient), kFast, TW_DOC_POINT_WRITE},
    {"call", TW_FN(op_call_PyWsClient), kFast,
     "call($self, op, req)\n--\n\nSend a raw op request over WebSocket. Returns the response "
     "grid.\n\n"
     "Args:\n"
     "    op: Op name (e.g. \"read\")\n"
     "    req: Request HGrid"},
    {"close", TW_FN(op_close_PyWsClient), kFast,
     "close($self)\n--\n\nClose the WebSocket connection."},
    {nullptr, nullptr, 0, nullptr}};

// ---- TlsConfig --------------------------------------------------------------------------

PyObject* tls_from_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // Only the first two names are required, so ca_path may be omitted.
    static const Signature sig{"TlsConfig.from_files()", {"cert_path", "key_path", "ca_path"}, 2};
    // Zeroed, so an omitted ca_path stays null and reads as absent.
    PyObject* a[3] = {};
    parse_args(sig, args, nargs, kwnames, a);
    const std::string cert = arg_str(a[0], "cert_path");
    const std::string key = arg_str(a[1], "key_path");
    const std::optional<std::string> ca = arg_opt_str(a[2], "ca_path");
    // The files are read here, once, and the config keeps their bytes, so later changes to the
    // files do not reach it.
    auto r = pellory::tls::TlsConfig::from_files(cert, key, ca);
    if (!r) exceptions::raise_client(r.error());
    // The loaded config moves into a new TlsConfig object.
    return make_cell<PyTlsConfig>(tls_config_type(), std::move(*r));
  });
}

PyObject* tls_repr(PyObject* self) {
  return read_cell<PyTlsConfig>(self, [](const pellory::tls::TlsConfig& c) {
    // Only sizes are shown, never key or certificate bytes. A 1200-byte cert, a 300-byte key and
    // no CA print as TlsConfig(cert=1200B, key=300B, ca=None).
    const std::string ca = c.ca ? fmt::format("{}B", c.ca->size()) : std::string("None");
    return str_obj(fmt::format("TlsConfig(cert={}B, key={}B, ca={})", c.cert.size(), c.key.size(), ca));
  });
}

PyMethodDef tls_methods[] = {
    {"from_files", TW_FN(tls_from_files), kFast | METH_STATIC,
     "from_files(cert_path, key_path, ca_path=None)\n--\n\n"
     "Load TLS client certificate, key, and optional CA from file paths.\n\n"
     "Args:\n"
     "    cert_path: Path to the client certificate PEM file\n"
     "    key_path: Path to the client private key PEM file\n"
     "    ca_path: Optional path to a CA certificate PEM file"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- the classes -------------------------------------------------------------------------

PyTypeObject* haystack_client_type() {
  // The type is created on the first call, and the same pointer is returned afterwards.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyHaystackClient>),
        TW_SLOT(Py_tp_repr, http_repr),
        TW_SLOT(Py_tp_methods, http_methods),
        {Py_tp_doc,
         const_cast<char*>(
             "Haystack HTTP client with SCRAM authentication.\n\n"
             "All methods are synchronous wrappers around the async REST operations.\n"
             "Each method blocks until completion on an internal run time; the\n"
             "interpreter lock is released during network I/O so other Python threads\n"
             "can run.\n\n"
             "Example:\n"
             "    client = HaystackClient.connect(\"http://localhost:8080/api\", \"admin\", "
             "\"secret\")\n"
             "    sites = client.read(\"site\")\n"
             "    client.close()")},
        {0, nullptr}};
    // The part of the name before the last dot becomes the type's __module__, here builtins. The
    // basic size is the cell struct, so the client lives inside the Python object.
    static PyType_Spec spec{"builtins.HaystackClient", sizeof(PyHaystackClient), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* ws_client_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyWsClient>),
        TW_SLOT(Py_tp_repr, ws_repr),
        TW_SLOT(Py_tp_methods, ws_methods),
        {Py_tp_doc, const_cast<char*>(
                        "Haystack WebSocket client with SCRAM authentication.\n\n"
                        "Connects via HTTP for authentication, then upgrades to WebSocket\n"
                        "for all operations. Suited to long-lived connections and watch\n"
                        "subscriptions.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.WsClient", sizeof(PyWsClient), 0, kNoNew, slots};
    // Built the same way as the HTTP client type, once, on the first call.
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* tls_config_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyTlsConfig>),
        TW_SLOT(Py_tp_repr, tls_repr),
        TW_SLOT(Py_tp_methods, tls_methods),
        {Py_tp_doc, const_cast<char*>("TLS client configuration for mTLS connections.\n\n"
                                      "Loads certificates from files for mutual TLS "
                                      "authentication.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.TlsConfig", sizeof(PyTlsConfig), 0, kNoNew, slots};
    // Same lazy construction as the two client types.
    t = make_type(&spec);
  }
  return t;
}

}  // namespace tarnwick::client
