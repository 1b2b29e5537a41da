// DefNamespace and its views Spec, Slot, Def, DefKind and Lib.
#pragma once

#include <quillet/ontology/namespace.hpp>

#include "common.hpp"

namespace tarnwick::ontology {

// The binding type behind DefNamespace: one owned core namespace and a
// borrow flag (reading methods hold it shared, `load_xeto` and `unload_lib`
// exclusively).
struct PyDefNamespace : Cell<quillet::ontology::DefNamespace> {};

// Each getter returns the class object, created on first use.
PyTypeObject* def_namespace_type();
PyTypeObject* spec_type();
PyTypeObject* slot_type();
PyTypeObject* def_type();
PyTypeObject* def_kind_type();
PyTypeObject* lib_type();

}  // namespace tarnwick::ontology
