/*
 * Exposes the server-side classes to Python: an authentication manager, an in-memory history
 * store, connector settings, a federation of connectors and the HTTP server builder. Each Python
 * object embeds one C++ value beside a BorrowFlag: readers take a SharedHold on it, and anything
 * that changes or moves the value takes an ExclusiveHold. HaystackServer is filled step by step:
 * the three `with_*` methods move the value out of their argument and leave it empty, `port` and
 * `host` replace the builder, and `run` or `run_background` finally take the builder out, leaving
 * the object consumed. `run` and `Federation.sync_all` wait on the shared server run time with the
 * interpreter lock released. `run_background` gives the server a detached thread and a thread pool
 * of its own, which is registered for stopping at exit and reports failure through a shared error
 * slot that `bg_error` reads.
 */
#include "server.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <quillet/graph/shared.hpp>
#include <zelvane/app.hpp>
#include <zelvane/auth/manager.hpp>
#include <zelvane/connector.hpp>
#include <zelvane/federation.hpp>
#include <zelvane/his_store.hpp>

#include "data.hpp"
#include "exceptions.hpp"
#include "graph.hpp"
#include "ontology.hpp"
#include "runtime.hpp"

namespace tarnwick::server {
// ---- AuthManager ------------------------------------------------------------------

// One server authentication manager, owned by value. `HaystackServer.with_auth`
// holds it exclusively and swaps in `zelvane::auth::AuthManager::empty()`.
struct PyAuthManager {
  PyObject_HEAD
  BorrowFlag flag;
  // Built by placement new in new_auth_manager, since tp_alloc only zeroes the memory. `with_auth`
  // moves it out and puts `AuthManager::empty()` back, so a used manager stays a valid, empty one.
  zelvane::auth::AuthManager value;
};

namespace {

// The cast is sound only for AuthManager instances; the type has no `__new__` (kNoNew), so
// instances come only from new_auth_manager.
PyAuthManager& auth_cell(PyObject* self) { return *reinterpret_cast<PyAuthManager*>(self); }

// tp_alloc runs no C++ constructors, so the flag and the manager are built in place here, in the
// order the dealloc undoes them. If the allocation fails, the interpreter's pending error is
// thrown on.
PyObject* new_auth_manager(zelvane::auth::AuthManager mgr) {
  PyTypeObject* tp = auth_manager_type();
  PyObject* o = tp->tp_alloc(tp, 0);
  if (o == nullptr) throw_pending();
  auto* cell = reinterpret_cast<PyAuthManager*>(o);
  new (&cell->flag) BorrowFlag();
  new (&cell->value) zelvane::auth::AuthManager(std::move(mgr));
  return o;
}

// tp is read before tp_free, since self is gone afterwards. The final Py_DECREF drops the
// reference that each instance of a heap type holds on its type.
void auth_manager_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto& cell = auth_cell(self);
  std::destroy_at(&cell.value);
  std::destroy_at(&cell.flag);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Static factory. The empty signature is still checked before the manager is built.
PyObject* auth_manager_empty(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"AuthManager.empty()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    return new_auth_manager(zelvane::auth::AuthManager::empty());
  });
}

// The core loader returns a value or an error text; the error goes to raise_auth, so a bad file
// surfaces as the authentication exception, not as HaystackError.
PyObject* auth_manager_from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"AuthManager.from_toml()", {"path"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto r = zelvane::auth::AuthManager::from_toml(arg_str(a[0], "path"));
    if (!r) exceptions::raise_auth(r.error());
    return new_auth_manager(std::move(*r));
  });
}

// Same as from_toml, but parses the TOML text given directly.
PyObject* auth_manager_from_toml_str(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"AuthManager.from_toml_str()", {"content"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto r = zelvane::auth::AuthManager::from_toml_str(arg_str(a[0], "content"));
    if (!r) exceptions::raise_auth(r.error());
    return new_auth_manager(std::move(*r));
  });
}

// Reads under a shared hold, so it waits on nothing but conflicts with a `with_auth` that is
// moving the manager out.
PyObject* auth_manager_is_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"AuthManager.is_enabled()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    SharedHold hold(auth_cell(self).flag);
    return py_bool(auth_cell(self).value.is_enabled());
  });
}

// Prints lowercase words, e.g. "AuthManager(enabled=false)" for a manager made by `empty()`.
PyObject* auth_manager_repr(PyObject* self) {
  return guard([&] {
    SharedHold hold(auth_cell(self).flag);
    return new_str(fmt::format("AuthManager(enabled={})",
                               auth_cell(self).value.is_enabled() ? "true" : "false"))
        .release()
        .ptr();
  });
}

// The "name(...)\n--\n\n" prefix of each docstring is the CPython convention that supplies
// `__text_signature__`. The three factories are METH_STATIC, so they receive no class or instance.
PyMethodDef auth_manager_methods[] = {
    {"empty", TW_FN(auth_manager_empty), kFast | METH_STATIC,
     "empty()\n--\n\nCreate a disabled (no-auth) manager."},
    {"from_toml", TW_FN(auth_manager_from_toml), kFast | METH_STATIC,
     "from_toml(path)\n--\n\nLoad auth configuration from a TOML file path."},
    {"from_toml_str", TW_FN(auth_manager_from_toml_str), kFast | METH_STATIC,
     "from_toml_str(content)\n--\n\nLoad auth configuration from a TOML string."},
    {"is_enabled", TW_FN(auth_manager_is_enabled), kFast,
     "is_enabled($self)\n--\n\nWhether authentication is enabled (has users configured)."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built on first call and cached in the static pointer. kNoNew leaves Python without an
// `AuthManager()` constructor, so the static factories are the only way to get one.
PyTypeObject* auth_manager_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, auth_manager_dealloc),
        TW_SLOT(Py_tp_repr, auth_manager_repr),
        TW_SLOT(Py_tp_methods, auth_manager_methods),
        {Py_tp_doc, const_cast<char*>("SCRAM SHA-256 authentication manager.\n\n"
                                      "Manages user credentials and token-based session "
                                      "authentication.\n"
                                      "Load from TOML config or create programmatically.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.AuthManager", sizeof(PyAuthManager), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

// ---- HisStore ---------------------------------------------------------------------

// One in-memory history store, owned by value.
struct PyHisStore : Cell<zelvane::his_store::HisStore> {};

namespace {

// tp_new receives a tuple and a dict, so this uses the tuple/dict form of parse_args rather than
// the vectorcall form the methods use.
PyObject* his_store_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"HisStore.__new__()", {}, 0};
    parse_args(sig, args, kwargs, nullptr);
    return make_cell<PyHisStore>(tp, zelvane::his_store::HisStore());
  });
}

// The id is converted to a std::string before the shared hold is taken. PyLong_FromSize_t returns
// null only on failure, which is then thrown on as the pending error.
PyObject* his_store_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"HisStore.len()", {"id"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    std::string id = arg_str(a[0], "id");
    auto& cell = *reinterpret_cast<PyHisStore*>(self);
    SharedHold hold(cell.flag);
    std::size_t n = cell.value.len(id);
    PyObject* r = PyLong_FromSize_t(n);
    if (r == nullptr) throw_pending();
    return r;
  });
}

// Always "HisStore()": the store's contents are not shown.
PyObject* his_store_repr(PyObject* self) {
  return read_cell<PyHisStore>(
      self, [](const zelvane::his_store::HisStore&) { return str_obj("HisStore()"); });
}

PyMethodDef his_store_methods[] = {
    {"len", TW_FN(his_store_len), kFast,
     "len($self, id)\n--\n\nNumber of historical items for a given entity ID."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Unlike AuthManager, this type has a tp_new, so `HisStore()` can be called from Python.
PyTypeObject* his_store_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, his_store_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyHisStore>),
        TW_SLOT(Py_tp_repr, his_store_repr),
        TW_SLOT(Py_tp_methods, his_store_methods),
        {Py_tp_doc, const_cast<char*>("HisStore()\n--\n\n"
                                      "In-memory history storage for time-series point data.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.HisStore", sizeof(PyHisStore), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}
// ---- ConnectorConfig --------------------------------------------------------------

// The settings of one connector; never changed after construction.
struct PyConnectorConfig : Cell<zelvane::connector::ConnectorConfig> {};

// ---- Federation -------------------------------------------------------------------

// An ordered list of connectors. `HaystackServer.with_federation` holds it
// exclusively and moves the list out, leaving an empty one.
struct PyFederation : Cell<zelvane::federation::Federation> {};

// ---- HaystackServer ---------------------------------------------------------------

// The error slot that a background server fills when its run fails. The
// Python object holds one reference, the background thread another.
struct BgErrorSlot {
  // Guards `text`: the background thread writes it and Python threads read it through `bg_error`.
  std::mutex mutex;
  // Empty until a background run fails; a later store replaces an earlier text.
  std::optional<std::string> text;

  // noexcept, yet locking can throw std::system_error. The catch keeps such a throw from ending
  // the process on the background thread.
  void store(std::string t) noexcept {
    try {
      std::lock_guard lock(mutex);
      text = std::move(t);
    } catch (...) {
      // An unusable mutex: the store is skipped.
    }
  }
  // Returns a copy of the text. A failed lock also yields nullopt, which the caller cannot tell
  // apart from "no error".
  std::optional<std::string> load() noexcept {
    try {
      std::lock_guard lock(mutex);
      return text;
    } catch (...) {
      return std::nullopt;
    }
  }
};

// The server builder until `run` or `run_background` takes it ("consumed"
// from then on), and the background error slot.
struct PyHaystackServer {
  PyObject_HEAD
  BorrowFlag flag;
  // Engaged from construction until take_builder resets it. Builder methods and repr test it to
  // tell "ready" from "consumed".
  std::optional<zelvane::app::HaystackServer> server;
  // Shared so that the slot outlives whichever of the Python object and the background thread ends
  // first.
  std::shared_ptr<BgErrorSlot> bg_error;
};

namespace {

namespace zc = zelvane::connector;
namespace zf = zelvane::federation;

// Declares a vectorcall method with the fast-call parameter list that the kFast entries expect.
#define TW_METHOD(fname) \
  PyObject* fname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// A port: an int from 0 to 65535 (an int past the 64-bit range raises the
// interpreter's own OverflowError).
uint16_t arg_port(PyObject* obj, const char* name) {
  // Converted to 64 bits first, then range-checked. For example, 8080 passes, while -1 or 70000
  // raise out_of_range.
  const int64_t v = arg_i64(obj, name);
  if (v < 0 || v > 65535) out_of_range();
  return static_cast<uint16_t>(v);
}

// Py_RETURN_NONE adds a reference to None before returning it, as the caller expects a new
// reference.
PyObject* none() { Py_RETURN_NONE; }

// ---- ConnectorConfig ----

PyConnectorConfig& CC(PyObject* o) { return *reinterpret_cast<PyConnectorConfig*>(o); }

// Seven parameters, of which the first four (name, url, username, password) are required. Optional
// ones the caller left out come back as nullptr.
PyObject* connector_config_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{
        "ConnectorConfig.__new__()",
        {"name", "url", "username", "password", "id_prefix", "ws_url", "sync_interval_secs"},
        4};
    PyObject* a[7];
    parse_args(sig, args, kwargs, a);
    zc::ConnectorConfig cfg;
    cfg.name = arg_str(a[0], "name");
    cfg.url = arg_str(a[1], "url");
    cfg.username = arg_str(a[2], "username");
    cfg.password = arg_str(a[3], "password");
    cfg.id_prefix = arg_opt_str(a[4], "id_prefix");
    cfg.ws_url = arg_opt_str(a[5], "ws_url");
    // sync_interval_secs is set only for a non-None value; otherwise the field keeps the default
    // of a default-built ConnectorConfig.
    if (a[6] != nullptr && a[6] != Py_None) {
      cfg.sync_interval_secs = arg_u64(a[6], "sync_interval_secs");
    }
    return make_cell<PyConnectorConfig>(tp, std::move(cfg));
  });
}

// Read-only: the getset table gives no setter, which is how the config stays unchanged after
// construction.
PyObject* connector_config_name(PyObject* self, void*) {
  return read_cell<PyConnectorConfig>(self,
                                      [](const zc::ConnectorConfig& c) { return str_obj(c.name); });
}

PyObject* connector_config_url(PyObject* self, void*) {
  return read_cell<PyConnectorConfig>(self,
                                      [](const zc::ConnectorConfig& c) { return str_obj(c.url); });
}

// Shows only name and url; username and password stay out of the repr.
PyObject* connector_config_repr(PyObject* self) {
  return read_cell<PyConnectorConfig>(self, [](const zc::ConnectorConfig& c) {
    return str_obj(fmt::format("ConnectorConfig(name='{}', url='{}')", c.name, c.url));
  });
}

PyGetSetDef connector_config_getset[] = {
    {"name", connector_config_name, nullptr, "The connector name.", nullptr},
    {"url", connector_config_url, nullptr, "The remote server URL.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Federation ----

PyFederation& FED(PyObject* o) { return *reinterpret_cast<PyFederation*>(o); }

// Moves the federation into a new cell of type tp.
PyObject* new_federation(PyTypeObject* tp, zf::Federation fed) {
  return make_cell<PyFederation>(tp, std::move(fed));
}

// Unwraps a successful load; an error text becomes HaystackError.
zf::Federation federation_ok(std::expected<zf::Federation, std::string> r) {
  if (!r) exceptions::raise_haystack(r.error());
  return std::move(*r);
}

PyObject* federation_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"Federation.__new__()", {}, 0};
    parse_args(sig, args, kwargs, nullptr);
    return new_federation(tp, zf::Federation());
  });
}

// Static, so self is null. The result is always a plain Federation built from federation_type(),
// even when the method is reached through a subclass.
TW_METHOD(federation_from_toml) {
  (void)self;
  return guard([&] {
    static const Signature sig{"Federation.from_toml()", {"path"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string path = arg_str(a[0], "path");
    return new_federation(federation_type(), federation_ok(zf::Federation::from_toml_file(path)));
  });
}

// As from_toml, but parses TOML text instead of a file path.
TW_METHOD(federation_from_toml_str) {
  (void)self;
  return guard([&] {
    static const Signature sig{"Federation.from_toml_str()", {"content"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string content = arg_str(a[0], "content");
    return new_federation(federation_type(), federation_ok(zf::Federation::from_toml_str(content)));
  });
}

// The federation is held exclusively while the config is held only shared, long enough to copy it.
// The ConnectorConfig object is left unchanged and may be added again. The two flags always belong
// to objects of different types, so the holds never meet on one flag.
TW_METHOD(federation_add) {
  return guard([&] {
    static const Signature sig{"Federation.add()", {"config"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    ExclusiveHold hold(FED(self).flag);
    if (!is_instance(a[0], connector_config_type())) {
      throw_not_instance(a[0], "ConnectorConfig", "config");
    }
    zc::ConnectorConfig copy;
    {
      SharedHold config_hold(CC(a[0]).flag);
      copy = CC(a[0]).value;
    }
    // A config made in Python has no domain, so the check cannot fail.
    (void)FED(self).value.add(std::move(copy));
    return none();
  });
}

// Blocks the calling thread until every connector has synced. The interpreter lock is released for
// the wait.
TW_METHOD(federation_sync_all) {
  return guard([&] {
    static const Signature sig{"Federation.sync_all()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    // Held shared across the wait: the list cannot change or go meanwhile.
    SharedHold hold(FED(self).flag);
    const zf::Federation& fed = FED(self).value;
    // May raise HaystackError "failed to create asio runtime: ..." if the server run time could
    // not be built, now or on an earlier call.
    runtime::Runtime& rt = get_runtime();
    // The awaitable reads only `fed`, which the shared hold keeps alive and unchanged for the
    // whole wait.
    auto results = runtime::block_on(rt, fed.sync_all());
    py::object out = steal(PyList_New(0));
    for (const auto& [name, r] : results) {
      // Each result is either an entity count or an error text. For example, 12 entities from
      // connector "a" give ("a", "ok: 12 entities"), and a failure gives ("a", "error:
      // <message>").
      std::string text = r ? fmt::format("ok: {} entities", *r) : fmt::format("error: {}", r.error());
      py::object n = new_str(name);
      py::object t = new_str(text);
      append_new(out.ptr(), PyTuple_Pack(2, n.ptr(), t.ptr()));
    }
    return out.release().ptr();
  });
}

// Each cached entity handle is dereferenced and copied into a new HDict, so later syncs do not
// change the returned dicts.
TW_METHOD(federation_all_cached_entities) {
  static const Signature sig{"Federation.all_cached_entities()", {}, 0};
  return read_cell_method<PyFederation>(sig, self, args, nargs, kwnames,
                                        [](const zf::Federation& fed) {
                                          return list_of(fed.all_cached_entities(),
                                                         [](const zc::EntityHandle& e) {
                                                           return data::PyHDict::from_core(*e);
                                                         });
                                        });
}

// limit is 0 when omitted and is passed to the core as is. A bad filter expression raises
// HaystackError.
TW_METHOD(federation_filter_cached) {
  return guard([&] {
    static const Signature sig{"Federation.filter_cached()", {"filter_expr", "limit"}, 1};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string filter = arg_str(a[0], "filter_expr");
    const uint64_t limit = a[1] == nullptr ? 0 : arg_u64(a[1], "limit");
    SharedHold hold(FED(self).flag);
    auto found = FED(self).value.filter_cached_entities(filter, limit);
    if (!found) exceptions::raise_haystack(found.error());
    quillet::data::HGrid grid;
    grid.rows.reserve(found->size());
    // Matches are copied row by row into a grid whose columns are left as default-built.
    for (const auto& e : *found) grid.rows.push_back(*e);
    return data::PyHGrid::from_core(std::move(grid));
  });
}

// One (name, cached entity count) tuple per connector, in the core's order.
TW_METHOD(federation_status) {
  static const Signature sig{"Federation.status()", {}, 0};
  return read_cell_method<PyFederation>(
      sig, self, args, nargs, kwnames, [](const zf::Federation& fed) {
        return list_of(fed.status(), [](const std::pair<std::string, size_t>& s) {
          py::object n = new_str(s.first);
          py::object c = steal(PyLong_FromSize_t(s.second));
          return PyTuple_Pack(2, n.ptr(), c.ptr());
        });
      });
}

// check() turns a null result from PyLong_FromSize_t into the pending Python error.
TW_METHOD(federation_connector_count) {
  static const Signature sig{"Federation.connector_count()", {}, 0};
  return read_cell_method<PyFederation>(sig, self, args, nargs, kwnames,
                                        [](const zf::Federation& fed) {
                                          return check(PyLong_FromSize_t(fed.connectors.size()));
                                        });
}

// E.g. "Federation(connectors=2)" after two `add` calls.
PyObject* federation_repr(PyObject* self) {
  return read_cell<PyFederation>(self, [](const zf::Federation& fed) {
    return str_obj(fmt::format("Federation(connectors={})", fed.connectors.size()));
  });
}

PyMethodDef federation_methods[] = {
    {"from_toml", TW_FN(federation_from_toml), kFast | METH_STATIC,
     "from_toml(path)\n--\n\nLoad federation config from a TOML file."},
    {"from_toml_str", TW_FN(federation_from_toml_str), kFast | METH_STATIC,
     "from_toml_str(content)\n--\n\nLoad federation config from a TOML string."},
    {"add", TW_FN(federation_add), kFast,
     "add($self, config)\n--\n\nAdd a connector to the federation."},
    {"sync_all", TW_FN(federation_sync_all), kFast,
     "sync_all($self)\n--\n\n"
     "Synchronously sync all connectors. Returns list of (name, result_string)."},
    {"all_cached_entities", TW_FN(federation_all_cached_entities), kFast,
     "all_cached_entities($self)\n--\n\nReturn all cached entities across all connectors."},
    {"filter_cached", TW_FN(federation_filter_cached), kFast,
     "filter_cached($self, filter_expr, limit=0)\n--\n\n"
     "Filter cached entities using a Haystack filter expression."},
    {"status", TW_FN(federation_status), kFast,
     "status($self)\n--\n\nStatus of each connector: list of (name, cached_entity_count)."},
    {"connector_count", TW_FN(federation_connector_count), kFast,
     "connector_count($self)\n--\n\nNumber of connectors."},
    {nullptr, nullptr, 0, nullptr}};

// ---- HaystackServer ----

PyHaystackServer& HS(PyObject* o) { return *reinterpret_cast<PyHaystackServer*>(o); }

// Members are destroyed in the reverse of their construction order. Dropping bg_error releases
// only this object's reference; a running background thread keeps the slot alive through its own.
void haystack_server_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto& cell = HS(self);
  std::destroy_at(&cell.bg_error);
  std::destroy_at(&cell.server);
  std::destroy_at(&cell.flag);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The graph handle and the error slot are obtained before tp_alloc. A failure in either then
// leaves no allocated object with unbuilt members.
PyObject* haystack_server_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"HaystackServer.__new__()", {"graph"}, 1};
    PyObject* a[1];
    parse_args(sig, args, kwargs, a);
    quillet::graph::shared::SharedGraph handle = graph::PySharedGraph::handle(a[0], "graph");
    auto slot = std::make_shared<BgErrorSlot>();
    PyObject* o = tp->tp_alloc(tp, 0);
    if (o == nullptr) throw_pending();
    auto& cell = HS(o);
    new (&cell.flag) BorrowFlag();
    // The builder starts from the shared graph handle alone; everything else comes from later
    // builder calls.
    new (&cell.server) std::optional<zelvane::app::HaystackServer>(std::in_place, std::move(handle));
    new (&cell.bg_error) std::shared_ptr<BgErrorSlot>(std::move(slot));
    return o;
  });
}

// A builder method taking one argument: parses it, holds the object
// exclusively, then runs `body(arg, builder)` (the builder absent once
// consumed; the argument is converted, and consumed, either way).
template <class F>
PyObject* builder_call(const Signature& sig, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guard([&] {
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // The exclusive hold is taken only after parsing and is held while the body runs, including
    // while the body takes the argument's own flag.
    ExclusiveHold hold(HS(self).flag);
    body(a[0], HS(self).server);
    return none();
  });
}

using Builder = std::optional<zelvane::app::HaystackServer>;

TW_METHOD(haystack_server_with_namespace) {
  static const Signature sig{"HaystackServer.with_namespace()", {"ns"}, 1};
  return builder_call(sig, self, args, nargs, kwnames, [](PyObject* arg, Builder& b) {
    if (!is_instance(arg, ontology::def_namespace_type())) {
      throw_not_instance(arg, "DefNamespace", "ns");
    }
    // The is_instance check above makes this cast valid.
    auto& src = *reinterpret_cast<ontology::PyDefNamespace*>(arg);
    quillet::ontology::DefNamespace taken;
    {
      ExclusiveHold hold(src.flag);
      taken = std::move(src.value);
      // A fresh DefNamespace is assigned after the move, so the Python object is left in a known
      // empty state rather than a moved-from one.
      src.value = quillet::ontology::DefNamespace();
    }
    // A consumed builder ignores the namespace, which has still been taken out of the argument.
    if (b) b = std::move(*b).with_namespace(std::move(taken));
  });
}

TW_METHOD(haystack_server_with_auth) {
  static const Signature sig{"HaystackServer.with_auth()", {"auth"}, 1};
  return builder_call(sig, self, args, nargs, kwnames, [](PyObject* arg, Builder& b) {
    if (!is_instance(arg, auth_manager_type())) throw_not_instance(arg, "AuthManager", "auth");
    auto& src = *reinterpret_cast<PyAuthManager*>(arg);
    // Kept in an optional so the manager can be move-built inside the hold without first building
    // a default AuthManager.
    std::optional<zelvane::auth::AuthManager> taken;
    {
      ExclusiveHold hold(src.flag);
      taken.emplace(std::move(src.value));
      // The source is left as the empty manager, so its is_enabled() reads as it does for
      // `AuthManager.empty()`.
      src.value = zelvane::auth::AuthManager::empty();
    }
    if (b) b = std::move(*b).with_auth(std::move(*taken));
  });
}

TW_METHOD(haystack_server_with_federation) {
  static const Signature sig{"HaystackServer.with_federation()", {"fed"}, 1};
  return builder_call(sig, self, args, nargs, kwnames, [](PyObject* arg, Builder& b) {
    if (!is_instance(arg, federation_type())) throw_not_instance(arg, "Federation", "fed");
    auto& src = FED(arg);
    zf::Federation taken;
    {
      ExclusiveHold hold(src.flag);
      taken = std::move(src.value);
      // The source keeps a fresh, connector-less Federation, so its connector_count() becomes 0.
      src.value = zf::Federation();
    }
    if (b) b = std::move(*b).with_federation(std::move(taken));
  });
}

TW_METHOD(haystack_server_port) {
  static const Signature sig{"HaystackServer.port()", {"port"}, 1};
  return builder_call(sig, self, args, nargs, kwnames, [](PyObject* arg, Builder& b) {
    // Range-checked even when the builder is already consumed.
    const uint16_t port = arg_port(arg, "port");
    if (b) b = std::move(*b).port(port);
  });
}

TW_METHOD(haystack_server_host) {
  static const Signature sig{"HaystackServer.host()", {"host"}, 1};
  return builder_call(sig, self, args, nargs, kwnames, [](PyObject* arg, Builder& b) {
    // The host text is passed to the builder unchecked.
    const std::string host = arg_str(arg, "host");
    if (b) b = std::move(*b).host(host);
  });
}

// Takes the builder out, consuming the object.
zelvane::app::HaystackServer take_builder(PyHaystackServer& cell) {
  // A second `run` or `run_background` on the same object raises HaystackError "Server already
  // consumed".
  if (!cell.server) exceptions::raise_haystack("Server already consumed");
  zelvane::app::HaystackServer b = std::move(*cell.server);
  // Reset after the move so the optional reads as consumed instead of holding a moved-from server.
  cell.server.reset();
  return b;
}

TW_METHOD(haystack_server_run) {
  return guard([&] {
    static const Signature sig{"HaystackServer.run()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    // Held exclusively until the server stops.
    ExclusiveHold hold(HS(self).flag);
    // Kept in an optional so it can be dropped before the long wait below.
    std::optional<zelvane::app::HaystackServer> builder(take_builder(HS(self)));
    runtime::Runtime& rt = get_runtime();
    // run() consumes the builder and returns the awaitable that serves until the server stops.
    auto work = std::move(*builder).run();
    // The moved-from builder is destroyed here, with the interpreter lock still held, rather than
    // after the server stops.
    builder.reset();
    // block_on releases the interpreter lock for the wait. The exclusive hold stays taken, so
    // other calls on this object meet a held flag until the server stops.
    zelvane::app::HaystackServer::RunResult r = runtime::block_on(rt, std::move(work));
    // A failed run surfaces as HaystackError carrying the error's message.
    if (!r) exceptions::raise_haystack(r.error().message());
    return none();
  });
}

// The body of a background server's thread: a run time of its own, the
// server's run on it, and its failure, if any, into the slot. Never touches
// a Python object.
void background_main(zelvane::app::HaystackServer builder, std::shared_ptr<BgErrorSlot> slot) {
  // Kept in an optional so a failure to build the pool can be caught apart from failures of the
  // run.
  std::optional<boost::asio::thread_pool> pool;
  try {
    // One worker per core in the affinity mask, at least one.
    pool.emplace(runtime::default_worker_count());
  } catch (const std::exception& e) {
    // Stored and returned before registering, so the exit code never sees a pool that was not
    // built.
    slot->store(fmt::format("failed to create runtime: {}", e.what()));
    return;
  }
  // Registered so that quiesce_at_exit can stop and join this pool if the process exits while the
  // server runs.
  runtime::register_pool(&*pool);
  try {
    auto fut = boost::asio::co_spawn(*pool, std::move(builder).run(), boost::asio::use_future);
    // Blocks this background thread only; no Python object or interpreter lock is involved. An
    // exception from the run is rethrown by get and stored below.
    zelvane::app::HaystackServer::RunResult r = fut.get();
    if (!r) slot->store(r.error().message());
  } catch (const std::exception& e) {
    slot->store(e.what());
  }
  // This waits while quiesce_at_exit holds the pool list's mutex, so the pool is never joined by
  // two threads at once.
  runtime::unregister_pool(&*pool);
  // Ends every task still on the run time (the federation's sync tasks).
  pool->stop();
  pool->join();
}

TW_METHOD(haystack_server_run_background) {
  return guard([&] {
    static const Signature sig{"HaystackServer.run_background()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    ExclusiveHold hold(HS(self).flag);
    zelvane::app::HaystackServer builder = take_builder(HS(self));
    // A copy of the shared pointer: the thread gets its own reference to the slot.
    std::shared_ptr<BgErrorSlot> slot = HS(self).bg_error;
    try {
      // std::thread copies the builder and slot into the new thread before detaching. The Python
      // call then returns at once, and nothing joins the thread.
      std::thread(background_main, std::move(builder), std::move(slot)).detach();
    } catch (const std::system_error& e) {
      // take_builder has already run, so the object stays consumed when thread creation fails.
      raise(exceptions::internal_failure(), fmt::format("failed to spawn thread: {}", e.what()));
    }
    return none();
  });
}

// None until a background run has failed, and also when run_background was never called. After a
// failure, returns the stored message.
TW_METHOD(haystack_server_bg_error) {
  return guard([&] {
    static const Signature sig{"HaystackServer.bg_error()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    SharedHold hold(HS(self).flag);
    // Holding the flag shared only orders this with builder calls; the slot's own mutex guards the
    // text.
    return opt_str_obj(HS(self).bg_error->load());
  });
}

PyObject* haystack_server_repr(PyObject* self) {
  return guard([&] {
    SharedHold hold(HS(self).flag);
    // The text shows whether the builder is still present, not whether a server is running.
    return str_obj(HS(self).server ? "HaystackServer(ready)" : "HaystackServer(consumed)");
  });
}

// The three `with_*` docstrings warn that the argument is emptied, matching the moves done in
// their bodies.
PyMethodDef haystack_server_methods[] = {
    {"with_namespace", TW_FN(haystack_server_with_namespace), kFast,
     "with_namespace($self, ns)\n--\n\n"
     "Set the ontology namespace for validation and spec management.\n\n"
     "Warning: the namespace is consumed; the DefNamespace passed in is left empty."},
    {"with_auth", TW_FN(haystack_server_with_auth), kFast,
     "with_auth($self, auth)\n--\n\n"
     "Set the auth manager.\n\n"
     "Warning: the manager is consumed; the AuthManager passed in is left empty "
     "(authentication disabled)."},
    {"with_federation", TW_FN(haystack_server_with_federation), kFast,
     "with_federation($self, fed)\n--\n\n"
     "Set the federation manager.\n\n"
     "Warning: the federation is consumed; the Federation passed in is left without "
     "connectors."},
    {"port", TW_FN(haystack_server_port), kFast,
     "port($self, port)\n--\n\nSet the listen port (default 8080)."},
    {"host", TW_FN(haystack_server_host), kFast,
     "host($self, host)\n--\n\nSet the listen host (default \"127.0.0.1\")."},
    {"run", TW_FN(haystack_server_run), kFast,
     "run($self)\n--\n\nRun the server (blocks the current thread, releases GIL)."},
    {"run_background", TW_FN(haystack_server_run_background), kFast,
     "run_background($self)\n--\n\n"
     "Run the server in a background thread. Returns immediately.\n\n"
     "Check bg_error() for any startup or runtime errors."},
    {"bg_error", TW_FN(haystack_server_bg_error), kFast,
     "bg_error($self)\n--\n\nRetrieve the background server error, if any."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Cached like the other getters. The getset table gives read-only `name` and `url` attributes.
PyTypeObject* connector_config_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, connector_config_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyConnectorConfig>),
        TW_SLOT(Py_tp_repr, connector_config_repr),
        TW_SLOT(Py_tp_getset, connector_config_getset),
        {Py_tp_doc,
         const_cast<char*>("ConnectorConfig(name, url, username, password, id_prefix=None, "
                           "ws_url=None, sync_interval_secs=None)\n--\n\n"
                           "Configuration for a federation connector to a remote Haystack "
                           "server.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.ConnectorConfig", sizeof(PyConnectorConfig), 0, kFlags,
                            slots};
    t = make_type(&spec);
  }
  return t;
}

// Has a tp_new, so `Federation()` builds an empty federation; from_toml and from_toml_str are its
// static alternatives.
PyTypeObject* federation_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, federation_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyFederation>),
        TW_SLOT(Py_tp_repr, federation_repr),
        TW_SLOT(Py_tp_methods, federation_methods),
        {Py_tp_doc,
         const_cast<char*>("Federation()\n--\n\n"
                           "Federation manager \u2014 connects to remote Haystack servers for "
                           "distributed queries.\n\n"
                           "Supports entity caching, WebSocket-first transport with HTTP "
                           "fallback, and automatic sync.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Federation", sizeof(PyFederation), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

// Instances are built by haystack_server_new and torn down by haystack_server_dealloc, which
// construct and destroy the three members as a pair.
PyTypeObject* haystack_server_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, haystack_server_new),
        TW_SLOT(Py_tp_dealloc, haystack_server_dealloc),
        TW_SLOT(Py_tp_repr, haystack_server_repr),
        TW_SLOT(Py_tp_methods, haystack_server_methods),
        {Py_tp_doc,
         const_cast<char*>("HaystackServer(graph)\n--\n\n"
                           "Embedded Haystack HTTP API server.\n\n"
                           "Configure it step by step: the graph (a SharedGraph) at "
                           "construction, then the namespace, auth and federation, host and "
                           "port; then call run() (blocks) or run_background() (returns at "
                           "once).\n\n"
                           "with_namespace, with_auth and with_federation consume their "
                           "argument: the object passed in is left empty.")},
        {0, nullptr}};
    // The basic size covers the flag, the optional builder and the slot pointer embedded after the
    // object header.
    static PyType_Spec spec{"builtins.HaystackServer", sizeof(PyHaystackServer), 0, kFlags,
                            slots};
    t = make_type(&spec);
  }
  return t;
}
}  // namespace tarnwick::server
