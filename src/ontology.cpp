/*
 * Exposes the ontology layer to Python through six classes. DefNamespace, the only one given a
 * __new__ here, holds a mutable namespace in a cell with a borrow flag. Def and Lib are immutable
 * boxed copies, Spec and Slot are cells holding copies, and DefKind is an enum class. Reading
 * methods parse and convert their arguments, then hold the namespace flag shared for the lookup;
 * load_xeto and unload_lib hold it exclusively. A found Def, Lib or Spec is copied into a new
 * Python object before the hold ends, so results outlive later loads and unloads. Each type object
 * is built on its getter's first call.
 */
#include "ontology.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <tuple>

#include "data.hpp"

namespace tarnwick::ontology {

namespace qo = quillet::ontology;
namespace qs = quillet::xeto::spec;

// Read-only views: Def and Lib own a copy and are immutable; Spec and Slot
// carry a borrow flag, held shared by every property.
using PyDef = Boxed<qo::Def>;
using PyLib = Boxed<qo::Lib>;
using PySpec = Cell<qs::Spec>;
using PySlot = Cell<qs::Slot>;

namespace {

// A plain cast with no type check: valid only for objects of the namespace type, which is where
// the methods in ns_methods below receive their self from.
PyDefNamespace& N(PyObject* o) { return *reinterpret_cast<PyDefNamespace*>(o); }

// ---- DefKind --------------------------------------------------------------------------

struct DefKindEnum {
  // The Python-visible __name__ is the text after the last dot, DefKind.
  static constexpr const char* kSpecName = "builtins.DefKind";
  static constexpr const char* kName = "DefKind";
  static constexpr const char* kDoc =
      "Classification of a Haystack definition (Marker, Val, Entity, etc.).";
  // kind_member passes the enum's numeric value as the member index, so this order has to follow
  // the order of qo::DefKind's values.
  static constexpr const char* kMembers[] = {"Marker",   "Val",    "Entity", "Feature",
                                             "Conjunct", "Choice", "Lib"};
};
using DefKindClass = EnumClass<DefKindEnum>;

// A new reference to the shared member of `k`.
PyObject* kind_member(qo::DefKind k) { return DefKindClass::member(static_cast<size_t>(k)); }

// ---- Def --------------------------------------------------------------------------------

const qo::Def& D(PyObject* o) { return value_of<qo::Def>(o); }

// Copy-constructs the Def into the new object, so the result never refers to storage inside a Lib
// or namespace.
PyObject* new_def(const qo::Def& d) { return make_boxed(def_type(), qo::Def(d)); }

// Boxed Defs carry no borrow flag, so these getters read D(self) directly inside guard with no
// hold.
PyObject* def_symbol(PyObject* self, void*) { return guard([&] { return str_obj(D(self).symbol); }); }
PyObject* def_lib(PyObject* self, void*) { return guard([&] { return str_obj(D(self).lib); }); }
PyObject* def_is(PyObject* self, void*) { return guard([&] { return str_list(D(self).is_); }); }
PyObject* def_tag_on(PyObject* self, void*) {
  return guard([&] { return str_list(D(self).tag_on); });
}
PyObject* def_of(PyObject* self, void*) { return guard([&] { return opt_str_obj(D(self).of); }); }
PyObject* def_mandatory(PyObject* self, void*) { return py_bool(D(self).mandatory); }
PyObject* def_doc(PyObject* self, void*) { return guard([&] { return str_obj(D(self).doc); }); }
PyObject* def_tags(PyObject* self, void*) {
  return guard([&] { return data::PyHDict::from_core(D(self).tags); });
}
// kind() is derived from the def on each access, then mapped to the shared enum member.
PyObject* def_kind(PyObject* self, void*) { return guard([&] { return kind_member(D(self).kind()); }); }

PyObject* def_repr(PyObject* self) {
  return guard([&] {
    const auto& d = D(self);
    // Produces, for example, Def(symbol='a', lib='b', kind=DefKind.Marker); the kind text comes
    // from def_kind_name, not from the enum class.
    return str_obj(fmt::format("Def(symbol='{}', lib='{}', kind=DefKind.{})", d.symbol, d.lib,
                               qo::def::def_kind_name(d.kind())));
  });
}

// Every entry has a null setter, so all attributes are read-only; the all-null entry ends the
// table.
PyGetSetDef def_getset[] = {
    {"symbol", def_symbol, nullptr, nullptr, nullptr},
    {"lib", def_lib, nullptr, nullptr, nullptr},
    {"is_", def_is, nullptr, "Supertype symbols from the `is` tag.", nullptr},
    {"tag_on", def_tag_on, nullptr, "Entity types this tag applies to (`tagOn`).", nullptr},
    {"of", def_of, nullptr, "Target type for refs/choices (`of` tag).", nullptr},
    {"mandatory", def_mandatory, nullptr, nullptr, nullptr},
    {"doc", def_doc, nullptr, nullptr, nullptr},
    {"tags", def_tags, nullptr, "Full meta tags as HDict.", nullptr},
    {"kind", def_kind, nullptr, "Derived DefKind (Marker, Val, Entity, etc.).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Lib --------------------------------------------------------------------------------

const qo::Lib& B(PyObject* o) { return value_of<qo::Lib>(o); }

PyObject* lib_name(PyObject* self, void*) { return guard([&] { return str_obj(B(self).name); }); }
PyObject* lib_version(PyObject* self, void*) {
  return guard([&] { return str_obj(B(self).version); });
}
PyObject* lib_doc(PyObject* self, void*) { return guard([&] { return str_obj(B(self).doc); }); }
PyObject* lib_depends(PyObject* self, void*) {
  return guard([&] { return str_list(B(self).depends); });
}

PyObject* lib_defs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // An empty parameter list with a null output array, so any positional or keyword argument is
    // rejected.
    static const Signature sig{"Lib.defs()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    // Each entry is a key/value pair whose value is copied into a new Def; list order follows the
    // iteration order of defs.
    return list_of(B(self).defs, [](const auto& entry) { return new_def(entry.second); });
  });
}

PyObject* lib_get_def(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The explicit return type lets the Py_RETURN_NONE branch and the new_def branch share one
  // lambda type.
  return guard([&]() -> PyObject* {
    static const Signature sig{"Lib.get_def()", {"symbol"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string symbol = arg_str(a[0], "symbol");
    const auto& defs = B(self).defs;
    auto it = defs.find(symbol);
    // A missing symbol gives None rather than an exception.
    if (it == defs.end()) Py_RETURN_NONE;
    return new_def(it->second);
  });
}

Py_ssize_t lib_len(PyObject* self) {
  // -1 is the length protocol's error result, returned when the size cannot be converted or
  // anything throws.
  return guard_or<Py_ssize_t>(-1, [&] { return checked_len(B(self).defs.size()); });
}

PyObject* lib_repr(PyObject* self) {
  return guard([&] {
    const auto& l = B(self);
    // Shows only the count, for example Lib(name='b', defs=3), not the defs themselves.
    return str_obj(fmt::format("Lib(name='{}', defs={})", l.name, l.defs.size()));
  });
}

PyGetSetDef lib_getset[] = {{"name", lib_name, nullptr, nullptr, nullptr},
                            {"version", lib_version, nullptr, nullptr, nullptr},
                            {"doc", lib_doc, nullptr, nullptr, nullptr},
                            {"depends", lib_depends, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The "name($self, ...)\n--\n\n" prefix is CPython's convention for a text signature that inspect
// reads; the rest is the docstring.
PyMethodDef lib_methods[] = {
    {"defs", TW_FN(lib_defs), kFast,
     "defs($self)\n--\n\nAll defs in this library, as a list of Def objects."},
    {"get_def", TW_FN(lib_get_def), kFast,
     "get_def($self, symbol)\n--\n\nGet a specific def from this library by symbol."},
    {nullptr, nullptr, 0, nullptr}};

// ---- Slot -------------------------------------------------------------------------------

PyObject* slot_name(PyObject* self, void*) {
  // Each Slot getter reads through read_cell, which passes the held Slot to the lambda.
  return read_cell<PySlot>(self, [](const qs::Slot& s) { return str_obj(s.name); });
}
PyObject* slot_type_ref(PyObject* self, void*) {
  return read_cell<PySlot>(self, [](const qs::Slot& s) { return opt_str_obj(s.type_ref); });
}
PyObject* slot_is_marker(PyObject* self, void*) {
  return read_cell<PySlot>(self, [](const qs::Slot& s) { return py_bool(s.is_marker); });
}
PyObject* slot_is_query(PyObject* self, void*) {
  return read_cell<PySlot>(self, [](const qs::Slot& s) { return py_bool(s.is_query); });
}
PyObject* slot_is_maybe(PyObject* self, void*) {
  // is_maybe is computed by the Slot rather than stored, unlike the flags above.
  return read_cell<PySlot>(self, [](const qs::Slot& s) { return py_bool(s.is_maybe()); });
}

PyObject* slot_repr(PyObject* self) {
  return read_cell<PySlot>(self, [](const qs::Slot& s) {
    // A marker slot shows no type; any other shows its type_ref, or '?' when it has none, for
    // example Slot(name='x', type='?').
    if (s.is_marker) return str_obj(fmt::format("Slot(name='{}', marker)", s.name));
    return str_obj(
        fmt::format("Slot(name='{}', type='{}')", s.name, s.type_ref ? *s.type_ref : "?"));
  });
}

PyGetSetDef slot_getset[] = {{"name", slot_name, nullptr, nullptr, nullptr},
                             {"type_ref", slot_type_ref, nullptr, nullptr, nullptr},
                             {"is_marker", slot_is_marker, nullptr, nullptr, nullptr},
                             {"is_query", slot_is_query, nullptr, nullptr, nullptr},
                             {"is_maybe", slot_is_maybe, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Spec -------------------------------------------------------------------------------

PyObject* new_spec(const qs::Spec& s) { return make_cell<PySpec>(spec_type(), qs::Spec(s)); }

PyObject* spec_qname(PyObject* self, void*) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) { return str_obj(s.qname); });
}
PyObject* spec_name(PyObject* self, void*) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) { return str_obj(s.name); });
}
PyObject* spec_lib(PyObject* self, void*) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) { return str_obj(s.lib); });
}
PyObject* spec_base(PyObject* self, void*) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) { return opt_str_obj(s.base); });
}
PyObject* spec_doc(PyObject* self, void*) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) { return str_obj(s.doc); });
}
PyObject* spec_is_abstract(PyObject* self, void*) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) { return py_bool(s.is_abstract); });
}
PyObject* spec_slots(PyObject* self, void*) {
  // Builds a new list on every access, with each Slot copied into its own cell; the Slots
  // therefore have their own flags and do not change with this Spec.
  return read_cell<PySpec>(self, [](const qs::Spec& s) {
    return list_of(s.slots, [](const qs::Slot& slot) {
      return make_cell<PySlot>(slot_type(), qs::Slot(slot));
    });
  });
}

PyObject* spec_markers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Spec.markers()", {}, 0};
  // read_cell_method parses the empty signature, then hands the held Spec to the lambda.
  return read_cell_method<PySpec>(sig, self, args, nargs, kwnames,
                                  [](const qs::Spec& s) { return str_list(s.markers()); });
}

PyObject* spec_mandatory_markers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig{"Spec.mandatory_markers()", {}, 0};
  return read_cell_method<PySpec>(
      sig, self, args, nargs, kwnames,
      [](const qs::Spec& s) { return str_list(s.mandatory_markers()); });
}

PyObject* spec_repr(PyObject* self) {
  return read_cell<PySpec>(self, [](const qs::Spec& s) {
    // For example Spec(qname='ph::Ahu', slots=2) for a spec with two slots.
    return str_obj(fmt::format("Spec(qname='{}', slots={})", s.qname, s.slots.size()));
  });
}

PyGetSetDef spec_getset[] = {{"qname", spec_qname, nullptr, nullptr, nullptr},
                             {"name", spec_name, nullptr, nullptr, nullptr},
                             {"lib", spec_lib, nullptr, nullptr, nullptr},
                             {"base", spec_base, nullptr, nullptr, nullptr},
                             {"doc", spec_doc, nullptr, nullptr, nullptr},
                             {"is_abstract", spec_is_abstract, nullptr, nullptr, nullptr},
                             {"slots", spec_slots, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Both entries take no arguments beyond self; their lists are built afresh on each call.
PyMethodDef spec_methods[] = {
    {"markers", TW_FN(spec_markers), kFast, "markers($self)\n--\n\nMarker slot names."},
    {"mandatory_markers", TW_FN(spec_mandatory_markers), kFast,
     "mandatory_markers($self)\n--\n\nMandatory (non-maybe) marker slot names."},
    {nullptr, nullptr, 0, nullptr}};

// ---- DefNamespace -------------------------------------------------------------------------

PyObject* new_namespace(PyTypeObject* tp, qo::DefNamespace ns) {
  // Takes the namespace by value and moves it into the cell; `tp` is the type passed to __new__,
  // while load_standard always passes def_namespace_type().
  return make_cell<PyDefNamespace>(tp, std::move(ns));
}

PyObject* ns_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  // Takes no arguments and starts from an empty namespace; content arrives through load_xeto.
  return guard([&] {
    static const Signature sig{"DefNamespace.__new__()", {}, 0};
    parse_args(sig, args, kwargs, nullptr);
    return new_namespace(tp, qo::DefNamespace());
  });
}

// Registered with METH_STATIC, so the first parameter is unused and the call works on the class
// itself.
PyObject* ns_load_standard(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"DefNamespace.load_standard()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    auto ns = qo::DefNamespace::load_standard();
    // A failed load raises ValueError with the error's text instead of returning a partial
    // namespace.
    if (!ns) raise(PyExc_ValueError, ns.error().to_string());
    return new_namespace(def_namespace_type(), std::move(*ns));
  });
}

// A reading method with text arguments only: parses and converts them, then
// holds the namespace shared for `body(ns, texts...)`.
template <size_t K, class F>
PyObject* ns_read_texts(const Signature& sig, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guard([&] {
    // A zero-length array is not valid C++, so methods without parameters still get one unused
    // element.
    PyObject* a[K > 0 ? K : 1];
    parse_args(sig, args, nargs, kwnames, a);
    std::array<std::string, K> texts;
    // Every argument is converted before the hold is taken, so a wrong-typed argument fails
    // without touching the namespace; sig.names supplies the parameter name for the error.
    for (size_t i = 0; i < K; ++i) texts[i] = arg_str(a[i], sig.names[i]);
    SharedHold hold(N(self).flag);
    // Unpacks the array into the body's parameters: for is_a with K = 2, texts[0] is name and
    // texts[1] is supertype, so body's arity must equal K. The hold lasts until the result is
    // built.
    return std::apply([&](const auto&... t) { return body(N(self).value, t...); }, texts);
  });
}

// Expands to a fast-call function whose Signature is built once, on first call, and forwards to
// ns_read_texts with the body lambda.
#define TW_NS_METHOD(fname, display, K, params, body)                                        \
  PyObject* fname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    static const Signature sig{display, params, K};                                         \
    return ns_read_texts<K>(sig, self, args, nargs, kwnames, body);                         \
  }
// Wraps a brace list in parentheses so its commas do not split the macro's arguments; {"name",
// "supertype"} then reaches TW_NS_METHOD as one argument.
#define TW_PARAMS(...) {__VA_ARGS__}

TW_NS_METHOD(ns_is_a, "DefNamespace.is_a()", 2, TW_PARAMS("name", "supertype"),
             [](const qo::DefNamespace& ns, const std::string& n, const std::string& s) {
               return py_bool(ns.is_a(n, s));
             })
TW_NS_METHOD(ns_get_def, "DefNamespace.get_def()", 1, TW_PARAMS("symbol"),
             [](const qo::DefNamespace& ns, const std::string& s) -> PyObject* {
               // The pointer points into the namespace; it is copied by new_def while the shared
               // hold still blocks the exclusive writers.
               const qo::Def* d = ns.get_def(s);
               if (d == nullptr) Py_RETURN_NONE;
               return new_def(*d);
             })
TW_NS_METHOD(ns_mandatory_tags, "DefNamespace.mandatory_tags()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               // The namespace computes the tag names; str_list turns them into a Python list of
               // str.
               return str_list(ns.mandatory_tags(n));
             })
TW_NS_METHOD(ns_tags_for, "DefNamespace.tags_for()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               return str_list(ns.tags_for(n));
             })
TW_NS_METHOD(ns_choices, "DefNamespace.choices()", 1, TW_PARAMS("choice_name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               // Takes the choice's name and returns the names of its valid choices, as a list of
               // str.
               return str_list(ns.choices(n));
             })
TW_NS_METHOD(ns_subtypes, "DefNamespace.subtypes()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               return str_list(ns.subtypes(n));
             })
TW_NS_METHOD(ns_supertypes, "DefNamespace.supertypes()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               return str_list(ns.supertypes(n));
             })
TW_NS_METHOD(ns_contains, "DefNamespace.contains()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               // A bool answer, unlike get_def, which also returns the def.
               return py_bool(ns.contains(n));
             })
TW_NS_METHOD(ns_get_spec, "DefNamespace.get_spec()", 1, TW_PARAMS("qname"),
             [](const qo::DefNamespace& ns, const std::string& q) -> PyObject* {
               // Looked up by qualified name such as "ph::Ahu"; a hit is copied into a new Spec
               // cell before the hold ends.
               const qs::Spec* s = ns.get_spec(q);
               if (s == nullptr) Py_RETURN_NONE;
               return new_spec(*s);
             })
TW_NS_METHOD(ns_export_lib_xeto, "DefNamespace.export_lib_xeto()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) {
               auto text = ns.export_lib_xeto(n);
               // The error here is raised as given, while load_standard and load_xeto convert
               // theirs with to_string.
               if (!text) raise(PyExc_ValueError, text.error());
               return str_obj(*text);
             })
TW_NS_METHOD(ns_get_lib, "DefNamespace.get_lib()", 1, TW_PARAMS("name"),
             [](const qo::DefNamespace& ns, const std::string& n) -> PyObject* {
               const qo::Lib* l = ns.get_lib(n);
               if (l == nullptr) Py_RETURN_NONE;
               // Copies the whole Lib, including its defs, into a new immutable object.
               return make_boxed(lib_type(), qo::Lib(*l));
             })
TW_NS_METHOD(ns_defs, "DefNamespace.defs()", 0, TW_PARAMS(), [](const qo::DefNamespace& ns) {
  // K = 0: no arguments are accepted; every registered def is copied, in the container's iteration
  // order.
  return list_of(ns.defs, [](const auto& entry) { return new_def(entry.second); });
})
TW_NS_METHOD(ns_libs, "DefNamespace.libs()", 0, TW_PARAMS(), [](const qo::DefNamespace& ns) {
  return list_of(ns.libs, [](const auto& entry) {
    return make_boxed(lib_type(), qo::Lib(entry.second));
  });
})

// The display texts of fit or validation issues, as a list.
template <class Issues>
PyObject* issue_list(const Issues& issues) {
  // Each issue is rendered to text, so the returned list holds only str objects, not issue
  // objects.
  return list_of(issues, [](const auto& issue) { return str_obj(issue.to_string()); });
}

// The entity methods: the entity is read in place under a shared hold of
// the HDict object.  `ns_fit_method` serves those on (entity, type_name).
template <class F>
PyObject* ns_fit_method(const Signature& sig, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guard([&] {
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    // Checks that the argument is an HDict, naming "entity" in any error, and holds it shared so
    // the core value can be read in place without copying.
    data::Reading<data::PyHDict> entity(a[0], data::hdict_type(), "HDict", "entity");
    // Converted after the entity check, so a wrong entity is reported before a wrong type_name.
    const std::string type_name = arg_str(a[1], "type_name");
    SharedHold hold(N(self).flag);
    // Both holds are released at scope end, namespace first, after body has built its result.
    return body(N(self).value, *entity, type_name);
  });
}

PyObject* ns_fits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"DefNamespace.fits()", {"entity", "type_name"}, 2};
  return ns_fit_method(sig, self, args, nargs, kwnames,
                       [](const qo::DefNamespace& ns, const auto& entity, const std::string& t) {
                         // Only the yes/no answer; fits_explain gives the issue texts.
                         return py_bool(ns.fits(entity, t));
                       });
}

PyObject* ns_fits_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"DefNamespace.fits_explain()", {"entity", "type_name"}, 2};
  return ns_fit_method(sig, self, args, nargs, kwnames,
                       [](const qo::DefNamespace& ns, const auto& entity, const std::string& t) {
                         return issue_list(ns.fits_explain(entity, t));
                       });
}

PyObject* ns_validate_entity(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"DefNamespace.validate_entity()", {"entity"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // Same entity handling as ns_fit_method, with no type name: the namespace decides what to
    // check.
    data::Reading<data::PyHDict> entity(a[0], data::hdict_type(), "HDict", "entity");
    SharedHold hold(N(self).flag);
    return issue_list(N(self).value.validate_entity(*entity));
  });
}

PyObject* ns_specs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"DefNamespace.specs()", {"lib"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // The argument must be given, but may be None: None means all specs, and a name such as "ph"
    // limits them to that library.
    const std::optional<std::string> lib = arg_opt_str(a[0], "lib");
    SharedHold hold(N(self).flag);
    std::optional<std::string_view> filter;
    // The view points into `lib`, which lives until the function returns, after specs() is done
    // with it.
    if (lib) filter = *lib;
    // Each returned pointer is copied into a new Spec cell while the namespace is still held.
    return list_of(N(self).value.specs(filter), [](const qs::Spec* s) { return new_spec(*s); });
  });
}

PyObject* ns_load_xeto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"DefNamespace.load_xeto()", {"source", "lib_name"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string source = arg_str(a[0], "source");
    const std::string lib_name = arg_str(a[1], "lib_name");
    // Exclusive, because loading changes the namespace; readers hold the same flag shared.
    ExclusiveHold hold(N(self).flag);
    auto qnames = N(self).value.load_xeto_str(source, lib_name);
    if (!qnames) raise(PyExc_ValueError, qnames.error().to_string());
    // On success the result is the list of spec qnames the source defined.
    return str_list(*qnames);
  });
}

PyObject* ns_unload_lib(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"DefNamespace.unload_lib()", {"name"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string name = arg_str(a[0], "name");
    // Exclusive for the same reason as load_xeto; objects returned earlier are copies and stay
    // usable after the library is removed.
    ExclusiveHold hold(N(self).flag);
    auto r = N(self).value.unload_lib(name);
    if (!r) raise(PyExc_ValueError, r.error());
    Py_RETURN_NONE;
  });
}

Py_ssize_t ns_len(PyObject* self) {
  // len(ns) is ns.len(), the same count that ns_repr shows as defs.
  return cell_len<PyDefNamespace>(self, [](const qo::DefNamespace& ns) { return ns.len(); });
}

PyObject* ns_repr(PyObject* self) {
  return read_cell<PyDefNamespace>(self, [](const qo::DefNamespace& ns) {
    return str_obj(fmt::format("DefNamespace(defs={})", ns.len()));
  });
}

PyMethodDef ns_methods[] = {
    {"load_standard", TW_FN(ns_load_standard), kFast | METH_STATIC,
     "load_standard()\n--\n\n"
     "Load the bundled standard Haystack 4 defs (ph, phScience, phIoT, phIct)."},
    {"is_a", TW_FN(ns_is_a), kFast,
     "is_a($self, name, supertype)\n--\n\n"
     "Check nominal subtype relationship: is `name` a subtype of `supertype`?"},
    {"fits", TW_FN(ns_fits), kFast,
     "fits($self, entity, type_name)\n--\n\n"
     "Check if an entity structurally fits a type (has all mandatory markers)."},
    {"validate_entity", TW_FN(ns_validate_entity), kFast,
     "validate_entity($self, entity)\n--\n\n"
     "Validate a single entity and return a list of issue description strings."},
    {"get_def", TW_FN(ns_get_def), kFast, "get_def($self, symbol)\n--\n\nGet a def by symbol name."},
    {"mandatory_tags", TW_FN(ns_mandatory_tags), kFast,
     "mandatory_tags($self, name)\n--\n\nTags that are mandatory for a given entity type."},
    {"tags_for", TW_FN(ns_tags_for), kFast,
     "tags_for($self, name)\n--\n\nAll tags (mandatory + optional) for a given entity type."},
    {"choices", TW_FN(ns_choices), kFast,
     "choices($self, choice_name)\n--\n\nGet valid choices for a choice type."},
    {"fits_explain", TW_FN(ns_fits_explain), kFast,
     "fits_explain($self, entity, type_name)\n--\n\n"
     "Explain why an entity does or doesn't fit a type. Returns list of issue strings."},
    {"subtypes", TW_FN(ns_subtypes), kFast, "subtypes($self, name)\n--\n\nDirect subtypes of a type."},
    {"supertypes", TW_FN(ns_supertypes), kFast,
     "supertypes($self, name)\n--\n\nFull supertype chain (transitive, breadth-first)."},
    {"contains", TW_FN(ns_contains), kFast,
     "contains($self, name)\n--\n\nCheck if a def name is registered."},
    {"load_xeto", TW_FN(ns_load_xeto), kFast,
     "load_xeto($self, source, lib_name)\n--\n\n"
     "Load a Xeto library from source text. Returns list of spec qnames."},
    {"unload_lib", TW_FN(ns_unload_lib), kFast, "unload_lib($self, name)\n--\n\nUnload a library by name."},
    {"get_spec", TW_FN(ns_get_spec), kFast,
     "get_spec($self, qname)\n--\n\nGet a spec by qualified name (e.g. \"ph::Ahu\")."},
    {"specs", TW_FN(ns_specs), kFast,
     "specs($self, lib)\n--\n\nList all specs, optionally filtered by library name."},
    {"export_lib_xeto", TW_FN(ns_export_lib_xeto), kFast,
     "export_lib_xeto($self, name)\n--\n\nExport a library to Xeto source text."},
    {"defs", TW_FN(ns_defs), kFast, "defs($self)\n--\n\nAll registered defs as a list."},
    {"libs", TW_FN(ns_libs), kFast, "libs($self)\n--\n\nAll loaded libraries as a list."},
    {"get_lib", TW_FN(ns_get_lib), kFast, "get_lib($self, name)\n--\n\nGet a library by name."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// ---- type objects ---------------------------------------------------------------------------

PyTypeObject* def_namespace_type() {
  // Built on first call and cached; if make_type returns null, `t` stays null and the next call
  // tries again.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, ns_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyDefNamespace>),
        TW_SLOT(Py_tp_repr, ns_repr),
        TW_SLOT(Py_sq_length, ns_len),
        TW_SLOT(Py_tp_methods, ns_methods),
        {Py_tp_doc,
         const_cast<char*>(
             "DefNamespace()\n--\n\n"
             "Haystack definition namespace \u2014 container for defs and libs with taxonomy "
             "resolution.\n\n"
             "Provides fits checking, mandatory tag computation, and taxonomy traversal\n"
             "for the Haystack 4 ontology.")},
        {0, nullptr}};
    // Uses kFlags with a Py_tp_new slot, unlike the four classes below, which use kNoNew and have
    // no Py_tp_new; their instances are created by functions in this file.
    static PyType_Spec spec{"builtins.DefNamespace", sizeof(PyDefNamespace), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* def_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qo::Def>),
        TW_SLOT(Py_tp_repr, def_repr),
        TW_SLOT(Py_tp_getset, def_getset),
        {Py_tp_doc, const_cast<char*>("A Haystack definition record. Read-only view of a def's "
                                      "symbol, supertype chain, tags, and doc.")},
        {0, nullptr}};
    // The instance size is that of the box, which holds its own Def copy.
    static PyType_Spec spec{"builtins.Def", sizeof(PyDef), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* lib_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qo::Lib>),
        TW_SLOT(Py_tp_repr, lib_repr),
        TW_SLOT(Py_sq_length, lib_len),
        TW_SLOT(Py_tp_getset, lib_getset),
        TW_SLOT(Py_tp_methods, lib_methods),
        {Py_tp_doc, const_cast<char*>("A Haystack library containing definitions. Read-only view "
                                      "with name, version, and defs.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Lib", sizeof(PyLib), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* spec_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PySpec>),
        TW_SLOT(Py_tp_repr, spec_repr),
        TW_SLOT(Py_tp_getset, spec_getset),
        TW_SLOT(Py_tp_methods, spec_methods),
        {Py_tp_doc, const_cast<char*>("A resolved Xeto spec exposed to Python.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Spec", sizeof(PySpec), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* slot_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PySlot>),
        TW_SLOT(Py_tp_repr, slot_repr),
        TW_SLOT(Py_tp_getset, slot_getset),
        {Py_tp_doc, const_cast<char*>("A resolved Xeto slot exposed to Python.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Slot", sizeof(PySlot), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

// The enum class builds and caches its own type object.
PyTypeObject* def_kind_type() { return DefKindClass::type(); }

}  // namespace tarnwick::ontology
