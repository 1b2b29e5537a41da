// Module initialisation: the single exported entry point, the module
// definition initialised in two phases, and the module body that fills the
// root module and its eleven submodules in a fixed order.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <vector>

#include "auth.hpp"
#include "client.hpp"
#include "codecs.hpp"
#include "common.hpp"
#include "data.hpp"
#include "exceptions.hpp"
#include "expr.hpp"
#include "filter.hpp"
#include "graph.hpp"
#include "kinds.hpp"
#include "ontology.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "units.hpp"

namespace tarnwick {

namespace {

using TypeGetter = PyTypeObject* (*)();
using FunctionGetter = PyMethodDef* (*)();

// Appends `name` to the module's __all__ (creating the list when missing),
// then sets the attribute.
void add_attr(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = check(PyModule_GetDict(module));
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    py::object fresh = steal(PyList_New(0));
    if (PyDict_SetItemString(dict, "__all__", fresh.ptr()) < 0) throw_pending();
    all = fresh.ptr();
  }
  py::object n = steal(PyUnicode_FromString(name));
  if (PyList_Append(all, n.ptr()) < 0) throw_pending();
  if (PyObject_SetAttrString(module, name, value) < 0) throw_pending();
}

void add_class(PyObject* module, TypeGetter get) {
  PyTypeObject* tp = get();
  if (tp == nullptr) return;  // not built yet
  py::object name = steal(PyType_GetName(tp));
  std::string n(str_view(name.ptr()));
  add_attr(module, n.c_str(), reinterpret_cast<PyObject*>(tp));
}

// Each module gets its own function object, bound to that module.
void add_function(PyObject* module, FunctionGetter get) {
  PyMethodDef* def = get();
  if (def == nullptr) return;  // not built yet
  py::object modname = steal(PyModule_GetNameObject(module));
  py::object fn = steal(PyCFunction_NewEx(def, module, modname.ptr()));
  add_attr(module, def->ml_name, fn.ptr());
}

struct SubmoduleLayout {
  const char* name;
  std::vector<TypeGetter> classes;
  std::vector<FunctionGetter> functions;
};

void add_submodule(PyObject* root, const SubmoduleLayout& layout) {
  py::object sub = steal(PyModule_New(layout.name));
  for (TypeGetter t : layout.classes) add_class(sub.ptr(), t);
  for (FunctionGetter f : layout.functions) add_function(sub.ptr(), f);

  py::object full = steal(PyModule_GetNameObject(sub.ptr()));
  std::string name(str_view(full.ptr()));
  const auto dot = name.rfind('.');
  const std::string attr = dot == std::string::npos ? name : name.substr(dot + 1);
  add_attr(root, attr.c_str(), sub.ptr());

  py::object sys = steal(PyImport_ImportModule("sys"));
  py::object modules = steal(PyObject_GetAttrString(sys.ptr(), "modules"));
  py::object key = steal(PyUnicode_FromString(fmt::format("tarnwick.{}", name).c_str()));
  if (PyObject_SetItem(modules.ptr(), key.ptr(), sub.ptr()) < 0) throw_pending();
}

}  // namespace

// The module body: version, root classes, root functions, submodules and
// exception types, in this order.
void tarnwick(PyObject* m) {
  py::object version = steal(PyUnicode_FromString("0.1.0"));
  add_attr(m, "__version__", version.ptr());

  const TypeGetter root_classes[] = {
      kinds::marker_type,         kinds::na_type,          kinds::remove_type,
      kinds::number_type,         kinds::ref_type,         kinds::uri_type,
      kinds::symbol_type,         kinds::xstr_type,        kinds::coord_type,
      kinds::hdatetime_type,      data::hdict_type,        data::hgrid_type,
      data::hlist_type,           data::hcol_type,         graph::entity_graph_type,
      graph::shared_graph_type,   graph::snapshot_writer_type, graph::snapshot_meta_type,
      filter::filter_type,        ontology::def_namespace_type, expr::expr_type,
  };
  for (TypeGetter t : root_classes) add_class(m, t);

  const FunctionGetter root_functions[] = {
      codecs::encode_grid_def,        codecs::decode_grid_def,
      codecs::encode_scalar_def,      codecs::decode_scalar_def,
      codecs::encode_grid_binary_def, codecs::decode_grid_binary_def,
      codecs::encode_dict_binary_def, codecs::decode_dict_binary_def,
      filter::parse_filter_def,       filter::matches_filter_def,
      units::convert_def,             units::compatible_def,
      units::quantity_def,            units::base_unit_def,
  };
  for (FunctionGetter f : root_functions) add_function(m, f);

  const SubmoduleLayout submodules[] = {
      {"kinds",
       {kinds::marker_type, kinds::na_type, kinds::remove_type, kinds::number_type,
        kinds::ref_type, kinds::uri_type, kinds::symbol_type, kinds::xstr_type,
        kinds::coord_type, kinds::hdatetime_type},
       {}},
      {"data", {data::hdict_type, data::hgrid_type, data::hlist_type, data::hcol_type}, {}},
      {"codecs",
       {},
       {codecs::encode_grid_def, codecs::decode_grid_def, codecs::encode_scalar_def,
        codecs::decode_scalar_def, codecs::encode_grid_binary_def,
        codecs::decode_grid_binary_def, codecs::encode_dict_binary_def,
        codecs::decode_dict_binary_def}},
      {"filter",
       {filter::filter_type, filter::cmp_op_type, filter::path_type},
       {filter::parse_filter_def, filter::matches_filter_def}},
      {"expr", {expr::expr_type}, {}},
      {"units",
       {},
       {units::convert_def, units::compatible_def, units::quantity_def, units::base_unit_def}},
      {"graph",
       {graph::entity_graph_type, graph::shared_graph_type, graph::diff_op_type,
        graph::graph_diff_type, graph::snapshot_writer_type, graph::snapshot_meta_type},
       {graph::load_snapshot_def, graph::find_latest_snapshot_def}},
      {"ontology",
       {ontology::def_namespace_type, ontology::spec_type, ontology::slot_type,
        ontology::def_type, ontology::def_kind_type, ontology::lib_type},
       {}},
      {"auth",
       {},
       {auth::derive_credentials_def, auth::generate_nonce_def, auth::client_first_message_def,
        auth::client_final_message_def, auth::extract_client_nonce_def,
        auth::parse_auth_header_def, auth::format_www_authenticate_def,
        auth::format_auth_info_def}},
      {"client", {client::haystack_client_type, client::ws_client_type, client::tls_config_type}, {}},
      {"server",
       {server::haystack_server_type, server::auth_manager_type, server::his_store_type,
        server::federation_type, server::connector_config_type},
       {}},
  };
  for (const auto& s : submodules) add_submodule(m, s);

  const std::pair<const char*, PyObject* (*)()> exception_types[] = {
      {"HaystackError", exceptions::haystack_error}, {"CodecError", exceptions::codec_error},
      {"FilterError", exceptions::filter_error},     {"GraphError", exceptions::graph_error},
      {"AuthError", exceptions::auth_error},         {"ClientError", exceptions::client_error},
  };
  for (const auto& [name, get] : exception_types) add_attr(m, name, get());
}

namespace {

PyObject* quiesce_now(PyObject*, PyObject*) {
  runtime::quiesce_at_exit();
  Py_RETURN_NONE;
}

PyMethodDef quiesce_def = {"_quiesce_run_times", quiesce_now, METH_NOARGS, nullptr};

// The run times' workers must be at rest before the interpreter is torn
// down: a call that completed later would wake its waiting thread into a
// finalising interpreter, and the exit would destroy objects the workers
// use. Python's exit functions run before either, once per process.
void register_quiesce_at_exit() {
  static bool registered = false;
  if (registered) return;
  py::object fn = steal(PyCFunction_New(&quiesce_def, nullptr));
  py::object atexit = steal(PyImport_ImportModule("atexit"));
  py::object r = steal(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
  registered = true;
}

int exec_module(PyObject* m) {
  if (m == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module object given");
    return -1;
  }
  if (!PyModule_Check(m)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  try {
    tarnwick(m);
    register_quiesce_at_exit();
    return 0;
  } catch (const ErrorPending&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module initialisation failed");
  } catch (const std::exception& e) {
    // An unexpected internal failure: raised as the module's internal type.
    PyErr_Clear();
    PyObject* tp = nullptr;
    try {
      tp = exceptions::internal_failure();
    } catch (...) {
      PyErr_Clear();
    }
    PyErr_SetString(tp != nullptr ? tp : PyExc_SystemError, e.what());
  } catch (...) {
    set_error_from_current_exception();
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The class objects are process-wide; they cannot be shared between
    // interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",  // m_name
    "",          // m_doc
    0,           // m_size
    nullptr,     // m_methods
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace tarnwick

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick(void) {
  return PyModuleDef_Init(&tarnwick::module_def);
}
