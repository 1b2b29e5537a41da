#include "server.hpp"

#include <fmt/format.h>

#include <zelvane/auth/manager.hpp>
#include <zelvane/his_store.hpp>

#include "exceptions.hpp"

namespace tarnwick::server {

// Not built yet: the classes and functions of this submodule land here.
PyTypeObject* haystack_server_type() { return nullptr; }
// ---- AuthManager ------------------------------------------------------------------

// One server authentication manager, owned by value. `HaystackServer.with_auth`
// holds it exclusively and swaps in `zelvane::auth::AuthManager::empty()`.
struct PyAuthManager {
  PyObject_HEAD
  BorrowFlag flag;
  zelvane::auth::AuthManager value;
};

namespace {

PyAuthManager& auth_cell(PyObject* self) { return *reinterpret_cast<PyAuthManager*>(self); }

PyObject* new_auth_manager(zelvane::auth::AuthManager mgr) {
  PyTypeObject* tp = auth_manager_type();
  PyObject* o = tp->tp_alloc(tp, 0);
  if (o == nullptr) throw_pending();
  auto* cell = reinterpret_cast<PyAuthManager*>(o);
  new (&cell->flag) BorrowFlag();
  new (&cell->value) zelvane::auth::AuthManager(std::move(mgr));
  return o;
}

void auth_manager_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto& cell = auth_cell(self);
  std::destroy_at(&cell.value);
  std::destroy_at(&cell.flag);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* auth_manager_empty(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"AuthManager.empty()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    return new_auth_manager(zelvane::auth::AuthManager::empty());
  });
}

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

PyObject* auth_manager_is_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"AuthManager.is_enabled()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    SharedHold hold(auth_cell(self).flag);
    return py_bool(auth_cell(self).value.is_enabled());
  });
}

PyObject* auth_manager_repr(PyObject* self) {
  return guard([&] {
    SharedHold hold(auth_cell(self).flag);
    return new_str(fmt::format("AuthManager(enabled={})",
                               auth_cell(self).value.is_enabled() ? "true" : "false"))
        .release()
        .ptr();
  });
}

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

PyObject* his_store_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"HisStore.__new__()", {}, 0};
    parse_args(sig, args, kwargs, nullptr);
    return make_cell<PyHisStore>(tp, zelvane::his_store::HisStore());
  });
}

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

PyObject* his_store_repr(PyObject* self) {
  return read_cell<PyHisStore>(
      self, [](const zelvane::his_store::HisStore&) { return str_obj("HisStore()"); });
}

PyMethodDef his_store_methods[] = {
    {"len", TW_FN(his_store_len), kFast,
     "len($self, id)\n--\n\nNumber of historical items for a given entity ID."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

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
PyTypeObject* federation_type() { return nullptr; }
PyTypeObject* connector_config_type() { return nullptr; }

}  // namespace tarnwick::server
