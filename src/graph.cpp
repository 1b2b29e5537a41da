/*
 * Exposes the quillet entity graph, its thread-shared handle, change records and snapshot files to
 * Python as EntityGraph, SharedGraph, DiffOp, GraphDiff, SnapshotWriter, SnapshotMeta and two
 * module functions. Each method parses its arguments against a static Signature, takes a hold on
 * the wrapper cell's flag, converts the arguments into core values, and calls the core. Core
 * results in std::expected form are unwrapped by graph_ok or snap_ok, which raise Python errors,
 * and the values are turned back into HDict, HGrid, lists and tuples. EntityGraph methods take a
 * shared hold to read and an exclusive hold to change. Every SharedGraph method takes only a
 * shared hold and goes through the handle. Passing a DefNamespace or an EntityGraph into a
 * constructor or loader moves its contents out and leaves the source object empty.
 */
#include "graph.hpp"

#include <fmt/format.h>

#include <quillet/graph/neighbors.hpp>
#include <quillet/graph/snapshot.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data.hpp"
#include "exceptions.hpp"
#include "ontology.hpp"

namespace tarnwick::graph {

namespace qd = quillet::data;
namespace qg = quillet::graph;
namespace qw = quillet::graph::walks;
namespace qn = quillet::graph::neighbors;
namespace qsh = quillet::graph::shared;
namespace qsn = quillet::graph::snapshot;
namespace qo = quillet::ontology;

using data::PyHDict;
using data::PyHGrid;
using data::Reading;

namespace {

// ---- argument helpers ------------------------------------------------------------------

size_t arg_usize(PyObject* obj, const char* name) {
  // arg_u64 gives a 64-bit value. Anything above SIZE_MAX, which is only possible where size_t is
  // narrower than 64 bits, is rejected through out_of_range instead of being truncated.
  const uint64_t v = arg_u64(obj, name);
  if (v > SIZE_MAX) out_of_range();
  return static_cast<size_t>(v);
}

// An optional count: its default only when the argument was left out.
size_t arg_count(PyObject* obj, const char* name, size_t dflt) {
  // The default applies only when the argument was left out (null). For example, neighbors()
  // without hops uses 1.
  return obj == nullptr ? dflt : arg_usize(obj, name);
}

// A sequence of str (a str itself is refused).
std::vector<std::string> arg_str_list(PyObject* obj, const char* name) {
  // Each item goes through arg_str, and any error names the whole argument, for example
  // "ref_tags".
  std::vector<std::string> out;
  for (const py::object& item : arg_sequence(obj, name)) out.push_back(arg_str(item.ptr(), name));
  return out;
}

std::optional<std::vector<std::string>> arg_opt_str_list(PyObject* obj, const char* name) {
  // Omitted and None both give nullopt, which is different from an empty list: [] gives a present
  // but empty vector.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg_str_list(obj, name);
}

// The view points into the caller's optional string. Callers keep that string in a local that
// outlives the core call.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Takes the content of a DefNamespace argument under an exclusive hold and
// leaves a fresh empty namespace in its place.
qo::DefNamespace take_namespace(PyObject* obj, const char* name) {
  // The argument must be a DefNamespace instance, and a mismatch is reported under `name`.
  if (!is_instance(obj, ontology::def_namespace_type())) throw_not_instance(obj, "DefNamespace", name);
  auto& w = *reinterpret_cast<ontology::PyDefNamespace*>(obj);
  // The exclusive hold keeps other users of the namespace object away while its contents are moved
  // out.
  ExclusiveHold hold(w.flag);
  qo::DefNamespace out = std::move(w.value);
  // The source is reset to a fresh DefNamespace rather than left moved-from. After the call the
  // Python DefNamespace is valid but empty.
  w.value = qo::DefNamespace();
  return out;
}

// ns=None or an omitted ns gives nullopt and leaves any namespace untouched. A real namespace is
// emptied by take_namespace.
std::optional<qo::DefNamespace> take_opt_namespace(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return take_namespace(obj, name);
}

// ---- result helpers --------------------------------------------------------------------

PyObject* u64_obj(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* size_obj(size_t v) { return check(PyLong_FromSize_t(v)); }

// A path as text; bytes that are not UTF-8 become U+FFFD.
PyObject* path_obj(const std::filesystem::path& p) {
  const std::string& s = p.native();
  // The "replace" error handler makes the conversion succeed on any bytes, so check only reports
  // failures such as running out of memory.
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Takes a pointer into the graph and returns a new HDict copied from it, or None for a null
// pointer.
PyObject* dict_or_none(const qd::HDict* d) {
  if (d == nullptr) Py_RETURN_NONE;
  return PyHDict::from_core(*d);
}

// Takes a dict already owned by the caller and moves it into the new HDict, or returns None when
// it is empty.
PyObject* dict_or_none(std::optional<qd::HDict> d) {
  if (!d) Py_RETURN_NONE;
  return PyHDict::from_core(std::move(*d));
}

// Copies of dicts held by the graph.
PyObject* dict_list(const std::vector<const qd::HDict*>& ds) {
  // list_of converts each pointer with a copy, so the returned list never aliases graph storage.
  return list_of(ds, [](const qd::HDict* d) { return PyHDict::from_core(*d); });
}

// Dicts already copied out of the graph.
PyObject* dict_list(std::vector<qd::HDict> ds) {
  // The list is owned by `out` while it fills, so an exception part-way releases the partial list.
  // release() hands ownership to the caller only at the end.
  py::object out = steal(PyList_New(0));
  for (qd::HDict& d : ds) append_new(out.ptr(), PyHDict::from_core(std::move(d)));
  return out.release().ptr();
}

PyObject* edge_tuple(const qn::Edge& e) {
  // The three strings are owned before PyTuple_Pack adds its own references. The tuple order is
  // (source, tag, target).
  py::object s = new_str(e.source), t = new_str(e.tag), g = new_str(e.target);
  return check(PyTuple_Pack(3, s.ptr(), t.ptr(), g.ptr()));
}

PyObject* edge_list(const std::vector<qn::Edge>& edges) { return list_of(edges, edge_tuple); }

// A 2-tuple of two new references, made in order (the first is released
// if making the second fails).
template <class A, class B>
PyObject* pair_obj(A&& make_first, B&& make_second) {
  py::object x = steal(make_first());
  py::object y = steal(make_second());
  return check(PyTuple_Pack(2, x.ptr(), y.ptr()));
}

// D is either const HDict* or HDict, and the matching dict_list overload is chosen from it.
// Entities come first in the pair and edges second.
template <class D>
PyObject* neighbors_obj(std::pair<std::vector<D>, std::vector<qn::Edge>> r) {
  return pair_obj([&] { return dict_list(std::move(r.first)); },
                  [&] { return edge_list(r.second); });
}

PyObject* subtree_obj(const std::vector<std::pair<const qd::HDict*, size_t>>& items) {
  // Each item becomes a 2-tuple (HDict copy, depth as int).
  return list_of(items, [](const auto& it) {
    return pair_obj([&] { return PyHDict::from_core(*it.first); },
                    [&] { return size_obj(it.second); });
  });
}

// The owned variant moves each dict into its HDict instead of copying it, and builds the list the
// same way as dict_list.
PyObject* subtree_obj(std::vector<std::pair<qd::HDict, size_t>> items) {
  py::object out = steal(PyList_New(0));
  for (auto& it : items) {
    append_new(out.ptr(), pair_obj([&] { return PyHDict::from_core(std::move(it.first)); },
                                   [&] { return size_obj(it.second); }));
  }
  return out.release().ptr();
}

PyObject* issues_obj(const std::vector<qo::ValidationIssue>& issues) {
  // Each validation issue becomes its to_string() text, so Python sees a list of str.
  return list_of(issues, [](const qo::ValidationIssue& i) { return str_obj(i.to_string()); });
}

PyObject* tree_or_none(const std::optional<qg::HierarchyNode>& node) {
  // A missing tree (the root was not found) becomes None. Otherwise the nested dict form from
  // hierarchy_node_to_py is returned.
  if (!node) Py_RETURN_NONE;
  return hierarchy_node_to_py(*node);
}

template <class T>
T graph_ok(std::expected<T, qg::GraphError> r) {
  if (!r) exceptions::raise_graph(r.error().to_string());
  return std::move(*r);
}

// The same check for core calls that return no value.
void graph_ok(std::expected<void, qg::GraphError> r) {
  if (!r) exceptions::raise_graph(r.error().to_string());
}

PyObject* changes_obj(std::expected<std::vector<qg::GraphDiff>, qg::ChangelogGap> r) {
  // A ChangelogGap raises a plain RuntimeError with its text, not the graph error type used by
  // graph_ok.
  if (!r) raise(PyExc_RuntimeError, r.error().to_string());
  py::object out = steal(PyList_New(0));
  // Each GraphDiff is moved into a new GraphDiff object, and the list keeps the core's order.
  for (qg::GraphDiff& d : *r) append_new(out.ptr(), PyGraphDiff::from_core(std::move(d)));
  return out.release().ptr();
}

template <class T>
T snap_ok(qsn::SnapshotResult<T> r) {
  if (!r) raise(PyExc_RuntimeError, r.error().to_string());
  return std::move(*r);
}

// ---- DiffOp -------------------------------------------------------------------------------

struct DiffOpEnum {
  static constexpr const char* kSpecName = "builtins.DiffOp";
  static constexpr const char* kName = "DiffOp";
  static constexpr const char* kDoc = "Type of change in a GraphDiff: Add, Update, or Remove.";
  static constexpr const char* kMembers[] = {"Add", "Update", "Remove"};
};
using DiffOpClass = EnumClass<DiffOpEnum>;

// ---- GraphDiff ----------------------------------------------------------------------------

const qg::GraphDiff& R(PyObject* o) { return value_of<qg::GraphDiff>(o); }

// The version is converted as an unsigned 64-bit integer, so large versions do not turn negative.
PyObject* diff_version(PyObject* self, void*) { return guard([&] { return u64_obj(R(self).version); }); }
PyObject* diff_timestamp(PyObject* self, void*) {
  // The timestamp is a signed 64-bit integer, taken from the record without any conversion.
  return guard([&] { return check(PyLong_FromLongLong(R(self).timestamp)); });
}
PyObject* diff_op(PyObject* self, void*) {
  // Returns the DiffOp member at the op's numeric position, for example Update for the second
  // value.
  return guard([&] { return DiffOpClass::member(static_cast<size_t>(R(self).op)); });
}
PyObject* diff_ref_val(PyObject* self, void*) { return guard([&] { return str_obj(R(self).ref_val); }); }

// Copies a present dict into a new HDict. An absent one gives None.
PyObject* opt_dict_obj(const std::optional<qd::HDict>& d) {
  if (!d) Py_RETURN_NONE;
  return PyHDict::from_core(*d);
}
// A new HDict copy is built on every access, so editing it leaves the record unchanged.
PyObject* diff_old(PyObject* self, void*) { return guard([&] { return opt_dict_obj(R(self).old); }); }
PyObject* diff_new(PyObject* self, void*) { return guard([&] { return opt_dict_obj(R(self).new_); }); }
PyObject* diff_changed_tags(PyObject* self, void*) {
  return guard([&] { return opt_dict_obj(R(self).changed_tags); });
}
PyObject* diff_previous_tags(PyObject* self, void*) {
  return guard([&] { return opt_dict_obj(R(self).previous_tags); });
}

// The op name comes from qg::changelog::diff_op_name rather than from kMembers, and the ref is
// shown in single quotes.
PyObject* diff_repr(PyObject* self) {
  return guard([&] {
    const auto& d = R(self);
    return str_obj(fmt::format("GraphDiff(version={}, op=DiffOp.{}, ref='{}')", d.version,
                               qg::changelog::diff_op_name(d.op), d.ref_val));
  });
}

// Every attribute is read-only, and which of the four dict attributes hold a value depends on the
// op.
PyGetSetDef diff_getset[] = {
    {"version", diff_version, nullptr, nullptr, nullptr},
    {"timestamp", diff_timestamp, nullptr, nullptr, nullptr},
    {"op", diff_op, nullptr, nullptr, nullptr},
    {"ref_val", diff_ref_val, nullptr, nullptr, nullptr},
    {"old", diff_old, nullptr,
     "Entity state before the mutation (Some for Remove; None for Add/Update).", nullptr},
    {"new", diff_new, nullptr,
     "Entity state after the mutation (Some for Add; None for Remove/Update).", nullptr},
    {"changed_tags", diff_changed_tags, nullptr,
     "For Update: tags that changed with their new values.", nullptr},
    {"previous_tags", diff_previous_tags, nullptr,
     "For Update: tags that changed with their previous values.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- EntityGraph --------------------------------------------------------------------------

PyEntityGraph& EG(PyObject* o) { return *reinterpret_cast<PyEntityGraph*>(o); }

// Puts a core graph into a new cell of type `tp`, with its hold flag alongside the value.
PyObject* new_entity_graph(PyTypeObject* tp, qg::EntityGraph g) {
  return make_cell<PyEntityGraph>(tp, std::move(g));
}

// A reading method: parses the arguments, holds the graph shared, then runs
// `body(args, graph)` (which converts the arguments and calls the core).
template <size_t K, class F>
PyObject* eg_read(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, F&& body) {
  // `a` needs at least one slot because C++ forbids zero-length arrays. When K is 0, parse_args
  // gets null and accepts no arguments.
  return guard([&] {
    PyObject* a[K > 0 ? K : 1];
    parse_args(sig, args, nargs, kwnames, K > 0 ? a : nullptr);
    // The shared hold is taken after the arguments are parsed and lasts until the body's result
    // has been built. Argument conversion inside the body therefore also runs under the hold.
    SharedHold hold(EG(self).flag);
    // as_const lets the body see only a const graph, so a reading method cannot call a changing
    // core method by mistake.
    return body(a, std::as_const(EG(self).value));
  });
}

// A changing method: the same under an exclusive hold.
template <size_t K, class F>
PyObject* eg_write(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, F&& body) {
  return guard([&] {
    PyObject* a[K > 0 ? K : 1];
    parse_args(sig, args, nargs, kwnames, K > 0 ? a : nullptr);
    // Same layout as eg_read, but with an exclusive hold, so no reader or other writer of this
    // EntityGraph runs during the change.
    ExclusiveHold hold(EG(self).flag);
    return body(a, EG(self).value);
  });
}

// Declares a fast-call method with the usual (self, args, nargs, kwnames) parameters.
#define TW_METHOD(fname) \
  PyObject* fname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
// Wraps a parameter list so that its commas stay inside one macro argument; it expands to a braced
// initializer for the Signature.
#define TW_PARAMS(...) {__VA_ARGS__}
// Each expansion defines a method whose Signature is a static local built once. The trailing
// lambda is passed through `__VA_ARGS__` so that commas inside its body do not split it.
#define TW_EG_READ(fname, display, K, params, required, ...)      \
  TW_METHOD(fname) {                                              \
    static const Signature sig{display, params, required};        \
    return eg_read<K>(sig, self, args, nargs, kwnames, __VA_ARGS__);     \
  }
#define TW_EG_WRITE(fname, display, K, params, required, ...)     \
  TW_METHOD(fname) {                                              \
    static const Signature sig{display, params, required};        \
    return eg_write<K>(sig, self, args, nargs, kwnames, __VA_ARGS__);    \
  }

using Args = PyObject**;
using CG = const qg::EntityGraph&;

// EntityGraph() takes no arguments and starts with an empty core graph.
PyObject* eg_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"EntityGraph.__new__()", {}, 0};
    parse_args(sig, args, kwargs, nullptr);
    return new_entity_graph(tp, qg::EntityGraph());
  });
}

// A static constructor. The namespace's contents move into the new graph, and the DefNamespace
// argument is left empty.
TW_METHOD(eg_with_namespace) {
  (void)self;
  return guard([&] {
    static const Signature sig{"EntityGraph.with_namespace()", {"ns"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    qo::DefNamespace ns = take_namespace(a[0], "ns");
    return new_entity_graph(entity_graph_type(), qg::EntityGraph::with_namespace(std::move(ns)));
  });
}

// The grid must be an HGrid. The optional ns is taken before loading, so a given namespace is
// emptied even when from_grid then raises.
TW_METHOD(eg_from_grid) {
  (void)self;
  return guard([&] {
    static const Signature sig{"EntityGraph.from_grid()", {"grid", "ns"}, 1};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    Reading<PyHGrid> grid(a[0], data::hgrid_type(), "HGrid", "grid");
    std::optional<qo::DefNamespace> ns = take_opt_namespace(a[1], "ns");
    qg::EntityGraph g = graph_ok(qg::EntityGraph::from_grid(*grid, std::move(ns)));
    return new_entity_graph(entity_graph_type(), std::move(g));
  });
}

// Runs under an exclusive hold. Returns the id string the core reports for the new entity, and a
// core error is raised through graph_ok.
TW_EG_WRITE(eg_add, "EntityGraph.add()", 1, TW_PARAMS("entity"), 1, [](Args a, qg::EntityGraph& g) {
  qd::HDict entity = PyHDict::to_core(a[0], "entity");
  return str_obj(graph_ok(g.add(std::move(entity))));
})

TW_EG_WRITE(eg_add_grid, "EntityGraph.add_grid()", 1, TW_PARAMS("grid"), 1,
            [](Args a, qg::EntityGraph& g) {
              // Each row is copied into its own HDict before it is added. The first failing row
              // raises, rows added before it stay in the graph, and no count is returned in that
              // case.
              Reading<PyHGrid> grid(a[0], data::hgrid_type(), "HGrid", "grid");
              size_t added = 0;
              for (const qd::HDict& row : grid->rows) {
                graph_ok(g.add(qd::HDict(row)));
                ++added;
              }
              // On success the count equals the number of rows in the grid.
              return size_obj(added);
            })

TW_EG_READ(eg_get, "EntityGraph.get()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CG g) {
  const std::string id = arg_str(a[0], "ref_val");
  // A shared-hold lookup that returns a copy of the entity, or None when the id is absent.
  return dict_or_none(g.get(id));
})

TW_EG_WRITE(eg_update, "EntityGraph.update()", 2, TW_PARAMS("ref_val", "changes"), 2,
            [](Args a, qg::EntityGraph& g) -> PyObject* {
              const std::string id = arg_str(a[0], "ref_val");
              qd::HDict changes = PyHDict::to_core(a[1], "changes");
              // Both arguments are converted before the core call, so a bad `changes` value leaves
              // the graph untouched.
              graph_ok(g.update(id, std::move(changes)));
              Py_RETURN_NONE;
            })

TW_EG_WRITE(eg_remove, "EntityGraph.remove()", 1, TW_PARAMS("ref_val"), 1,
            [](Args a, qg::EntityGraph& g) {
              const std::string id = arg_str(a[0], "ref_val");
              // The removed entity is moved into a new HDict. A core failure is raised through
              // graph_ok.
              return PyHDict::from_core(graph_ok(g.remove(id)));
            })

TW_EG_READ(eg_read_m, "EntityGraph.read()", 2, TW_PARAMS("filter_expr", "limit"), 1,
           [](Args a, CG g) {
             const std::string filter = arg_str(a[0], "filter_expr");
             // limit defaults to 0 when omitted and is passed to the core unchanged.
             const size_t limit = arg_count(a[1], "limit", 0);
             return PyHGrid::from_core(graph_ok(g.read(filter, limit)));
           })

TW_EG_READ(eg_all, "EntityGraph.all()", 0, {}, 0, [](Args, CG g) { return dict_list(g.all()); })

TW_EG_READ(eg_is_empty, "EntityGraph.is_empty()", 0, {}, 0,
           [](Args, CG g) { return py_bool(g.is_empty()); })

TW_EG_READ(eg_validate, "EntityGraph.validate()", 0, {}, 0,
           [](Args, CG g) { return issues_obj(qw::validate(g)); })

TW_EG_READ(eg_entities_fitting, "EntityGraph.entities_fitting()", 1, TW_PARAMS("spec_name"), 1,
           [](Args a, CG g) {
             const std::string name = arg_str(a[0], "spec_name");
             // Each fitting entity comes back as a copied HDict.
             return dict_list(qw::entities_fitting(g, name));
           })

TW_EG_READ(eg_changes_since, "EntityGraph.changes_since()", 1, TW_PARAMS("version"), 1,
           [](Args a, CG g) { return changes_obj(g.changes_since(arg_u64(a[0], "version"))); })

TW_EG_WRITE(eg_index_field, "EntityGraph.index_field()", 1, TW_PARAMS("field"), 1,
            [](Args a, qg::EntityGraph& g) -> PyObject* {
              // index_field runs under an exclusive hold because it changes the graph's indexes.
              const std::string field = arg_str(a[0], "field");
              g.index_field(field);
              Py_RETURN_NONE;
            })

TW_EG_READ(eg_refs_from, "EntityGraph.refs_from()", 2, TW_PARAMS("ref_val", "ref_type"), 1,
           [](Args a, CG g) {
             const std::string id = arg_str(a[0], "ref_val");
             // ref_type may be omitted or None, which gives no tag restriction. `tag` stays alive
             // for the view passed to the core.
             const auto tag = arg_opt_str(a[1], "ref_type");
             return str_list(qw::refs_from(g, id, opt_view(tag)));
           })

TW_EG_READ(eg_refs_to, "EntityGraph.refs_to()", 2, TW_PARAMS("ref_val", "ref_type"), 1,
           [](Args a, CG g) {
             const std::string id = arg_str(a[0], "ref_val");
             const auto tag = arg_opt_str(a[1], "ref_type");
             return str_list(qw::refs_to(g, id, opt_view(tag)));
           })

TW_EG_READ(eg_all_edges, "EntityGraph.all_edges()", 0, {}, 0,
           [](Args, CG g) { return edge_list(qn::all_edges(g)); })

TW_EG_READ(eg_neighbors, "EntityGraph.neighbors()", 3, TW_PARAMS("ref_val", "hops", "ref_types"), 1,
           [](Args a, CG g) {
             const std::string id = arg_str(a[0], "ref_val");
             // hops defaults to 1 and ref_types to no restriction. An empty list is still passed
             // on as a present restriction.
             const size_t hops = arg_count(a[1], "hops", 1);
             const auto tags = arg_opt_str_list(a[2], "ref_types");
             return neighbors_obj(qn::neighbors(g, id, hops, tags));
           })

TW_EG_READ(eg_shortest_path, "EntityGraph.shortest_path()", 2, TW_PARAMS("from_ref", "to_ref"), 2,
           [](Args a, CG g) {
             const std::string from = arg_str(a[0], "from_ref");
             const std::string to = arg_str(a[1], "to_ref");
             // Both refs are required, and the result is a list of ref strings.
             return str_list(qn::shortest_path(g, from, to));
           })

TW_EG_READ(eg_subtree, "EntityGraph.subtree()", 2, TW_PARAMS("root", "max_depth"), 1,
           [](Args a, CG g) {
             const std::string root = arg_str(a[0], "root");
             // max_depth defaults to 10 when omitted.
             const size_t depth = arg_count(a[1], "max_depth", 10);
             return subtree_obj(graph_ok(qw::subtree(g, root, depth)));
           })

TW_EG_READ(eg_to_grid, "EntityGraph.to_grid()", 1, TW_PARAMS("filter_expr"), 0, [](Args a, CG g) {
  // An omitted filter becomes the empty string. An explicit None still goes through arg_str.
  const std::string filter = a[0] == nullptr ? std::string() : arg_str(a[0], "filter_expr");
  return PyHGrid::from_core(graph_ok(g.to_grid(filter)));
})

TW_EG_READ(eg_ref_chain, "EntityGraph.ref_chain()", 2, TW_PARAMS("ref_val", "ref_tags"), 2,
           [](Args a, CG g) {
             const std::string id = arg_str(a[0], "ref_val");
             // ref_tags is required and must be a sequence of str. A single str is refused.
             const auto tags = arg_str_list(a[1], "ref_tags");
             return dict_list(qn::ref_chain(g, id, tags));
           })

TW_EG_READ(eg_site_for, "EntityGraph.site_for()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CG g) {
  const std::string id = arg_str(a[0], "ref_val");
  // Returns a copy of the site entity, or None when the core finds none.
  return dict_or_none(qw::site_for(g, id));
})

TW_EG_READ(eg_children_of, "EntityGraph.children_of()", 1, TW_PARAMS("ref_val"), 1,
           [](Args a, CG g) {
             const std::string id = arg_str(a[0], "ref_val");
             return dict_list(qw::children(g, id));
           })

TW_EG_READ(eg_equip_points, "EntityGraph.equip_points()", 2, TW_PARAMS("equip_ref", "filter"), 1,
           [](Args a, CG g) {
             const std::string id = arg_str(a[0], "equip_ref");
             const auto filter = arg_opt_str(a[1], "filter");
             // An omitted or None filter gives nullopt and no filtering. Any other value must be a
             // str.
             return dict_list(qw::equip_points(g, id, opt_view(filter)));
           })

TW_EG_READ(eg_hierarchy_tree, "EntityGraph.hierarchy_tree()", 2, TW_PARAMS("root", "max_depth"), 1,
           [](Args a, CG g) {
             const std::string root = arg_str(a[0], "root");
             const size_t depth = arg_count(a[1], "max_depth", 10);
             // A failure raises through graph_ok. A missing root gives None, and otherwise the
             // result is nested dicts.
             return tree_or_none(graph_ok(qw::hierarchy_tree(g, root, depth)));
           })

TW_EG_READ(eg_classify, "EntityGraph.classify()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CG g) {
  const std::string id = arg_str(a[0], "ref_val");
  // An empty result becomes None through a new reference to Py_None.
  const auto tag = qw::classify(g, id);
  return tag ? str_obj(*tag) : Py_NewRef(Py_None);
})

PyObject* eg_version(PyObject* self, void*) {
  // The version getter reads the graph through read_cell.
  return read_cell<PyEntityGraph>(self, [](CG g) { return u64_obj(g.version()); });
}

Py_ssize_t eg_len(PyObject* self) {
  return cell_len<PyEntityGraph>(self, [](CG g) { return g.len(); });
}

int eg_contains(PyObject* self, PyObject* item) {
  // Backs `ref in graph`. The shared hold is taken before the item is converted, a non-str item
  // raises, and guard_int turns an exception into -1.
  return guard_int([&] {
    SharedHold hold(EG(self).flag);
    const std::string id = arg_str(item, "ref_val");
    return EG(self).value.contains(id) ? 1 : 0;
  });
}

PyObject* eg_repr(PyObject* self) {
  // The length and the version are read in one read_cell call.
  return read_cell<PyEntityGraph>(self, [](CG g) {
    return str_obj(fmt::format("EntityGraph(len={}, version={})", g.len(), g.version()));
  });
}

PyGetSetDef eg_getset[] = {{"version", eg_version, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// with_namespace and from_grid are static. The rest operate on an instance.
PyMethodDef eg_methods[] = {
    {"with_namespace", TW_FN(eg_with_namespace), kFast | METH_STATIC,
     "with_namespace(ns)\n--\n\nCreate a graph with an attached ontology namespace for validation."},
    {"from_grid", TW_FN(eg_from_grid), kFast | METH_STATIC,
     "from_grid(grid, ns=None)\n--\n\n"
     "Bulk-load entities from an HGrid. Each row must have an 'id' Ref tag."},
    {"add", TW_FN(eg_add), kFast,
     "add($self, entity)\n--\n\nAdd an entity (must have an 'id' Ref tag). Returns the ref value "
     "string."},
    {"add_grid", TW_FN(eg_add_grid), kFast,
     "add_grid($self, grid)\n--\n\nAdd multiple entities from an HGrid. Returns number of "
     "entities added."},
    {"get", TW_FN(eg_get), kFast,
     "get($self, ref_val)\n--\n\nGet an entity by ref value. Returns HDict or None."},
    {"update", TW_FN(eg_update), kFast,
     "update($self, ref_val, changes)\n--\n\nUpdate an entity by merging changes."},
    {"remove", TW_FN(eg_remove), kFast,
     "remove($self, ref_val)\n--\n\nRemove an entity by ref value. Returns the removed entity as "
     "HDict."},
    {"read", TW_FN(eg_read_m), kFast,
     "read($self, filter_expr, limit=0)\n--\n\nRun a filter expression and return matching "
     "entities as a grid."},
    {"all", TW_FN(eg_all), kFast, "all($self)\n--\n\nReturn all entities as a list of HDict."},
    {"is_empty", TW_FN(eg_is_empty), kFast, "is_empty($self)\n--\n\n"},
    {"validate", TW_FN(eg_validate), kFast,
     "validate($self)\n--\n\nValidate all entities against the attached namespace."},
    {"entities_fitting", TW_FN(eg_entities_fitting), kFast,
     "entities_fitting($self, spec_name)\n--\n\nReturn entities that structurally fit a given "
     "spec name."},
    {"changes_since", TW_FN(eg_changes_since), kFast,
     "changes_since($self, version)\n--\n\nReturn changelog entries since a given graph "
     "version.\n\nRaises RuntimeError if the subscriber has fallen behind (changelog gap)."},
    {"index_field", TW_FN(eg_index_field), kFast,
     "index_field($self, field)\n--\n\nEnable a B-tree value index on a tag for faster range "
     "queries."},
    {"refs_from", TW_FN(eg_refs_from), kFast,
     "refs_from($self, ref_val, ref_type=None)\n--\n\nGet ref values that the given entity "
     "points to."},
    {"refs_to", TW_FN(eg_refs_to), kFast,
     "refs_to($self, ref_val, ref_type=None)\n--\n\nGet ref values of entities that point to the "
     "given entity."},
    {"all_edges", TW_FN(eg_all_edges), kFast,
     "all_edges($self)\n--\n\nReturn all edges as list of (source, ref_tag, target) tuples."},
    {"neighbors", TW_FN(eg_neighbors), kFast,
     "neighbors($self, ref_val, hops=1, ref_types=None)\n--\n\n"
     "BFS neighborhood: entities and edges within `hops` of `ref_val`.\n\n"
     "Returns (entities, edges) where edges are (source, ref_tag, target) tuples."},
    {"shortest_path", TW_FN(eg_shortest_path), kFast,
     "shortest_path($self, from_ref, to_ref)\n--\n\n"
     "BFS shortest path from `from_ref` to `to_ref`. Returns list of ref strings."},
    {"subtree", TW_FN(eg_subtree), kFast,
     "subtree($self, root, max_depth=10)\n--\n\n"
     "Return the subtree rooted at `root` up to `max_depth` levels.\n\n"
     "Returns list of (entity_dict, depth) tuples."},
    {"to_grid", TW_FN(eg_to_grid), kFast,
     "to_grid($self, filter_expr=\"\")\n--\n\n"
     "Export matching entities to a grid. Empty filter exports all entities."},
    {"ref_chain", TW_FN(eg_ref_chain), kFast,
     "ref_chain($self, ref_val, ref_tags)\n--\n\n"
     "Walk the ref chain from an entity following the given ref tags in order.\n\n"
     "Returns a list of HDict entities along the chain."},
    {"site_for", TW_FN(eg_site_for), kFast,
     "site_for($self, ref_val)\n--\n\n"
     "Find the site entity for any entity by walking up the ref chain."},
    {"children_of", TW_FN(eg_children_of), kFast,
     "children_of($self, ref_val)\n--\n\n"
     "Get all direct children of an entity (entities whose xxxRef points to it)."},
    {"equip_points", TW_FN(eg_equip_points), kFast,
     "equip_points($self, equip_ref, filter=None)\n--\n\n"
     "Get all points for an equip, optionally filtered."},
    {"hierarchy_tree", TW_FN(eg_hierarchy_tree), kFast,
     "hierarchy_tree($self, root, max_depth=10)\n--\n\n"
     "Build a hierarchy tree from a root entity.\n\n"
     "Returns a nested dict with keys \"entity\" (HDict), \"depth\" (int) and \"children\"\n"
     "(list of the same), or None if the root is not found."},
    {"classify", TW_FN(eg_classify), kFast,
     "classify($self, ref_val)\n--\n\nClassify an entity by its most specific type tag."},
    {nullptr, nullptr, 0, nullptr}};

// ---- SharedGraph --------------------------------------------------------------------------

PySharedGraph& SG(PyObject* o) { return *reinterpret_cast<PySharedGraph*>(o); }
using CS = const qsh::SharedGraph&;

// Puts the core graph inside a new SharedGraph handle, which is then stored in a cell of type
// `tp`.
PyObject* new_shared_graph(PyTypeObject* tp, qg::EntityGraph g) {
  return make_cell<PySharedGraph>(tp, qsh::SharedGraph(std::move(g)));
}

// Every method: parses the arguments, holds the object shared, then runs
// `body(args, handle)`.
template <size_t K, class F>
PyObject* sg_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, F&& body) {
  // Every SharedGraph method, including add, update and remove, takes only a shared hold. The hold
  // guards the wrapper's handle, and the handle's methods, which are const, do the graph work
  // themselves.
  return guard([&] {
    PyObject* a[K > 0 ? K : 1];
    parse_args(sig, args, nargs, kwnames, K > 0 ? a : nullptr);
    SharedHold hold(SG(self).flag);
    return body(a, std::as_const(SG(self).value));
  });
}

#define TW_SG(fname, display, K, params, required, ...)          \
  TW_METHOD(fname) {                                              \
    static const Signature sig{display, params, required};        \
    return sg_call<K>(sig, self, args, nargs, kwnames, __VA_ARGS__);     \
  }

PyObject* sg_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"SharedGraph.__new__()", {"graph"}, 0};
    PyObject* a[1];
    parse_args(sig, args, kwargs, a);
    // An omitted or None graph gives a new empty SharedGraph.
    if (a[0] == nullptr || a[0] == Py_None) return new_shared_graph(tp, qg::EntityGraph());
    if (!is_instance(a[0], entity_graph_type())) throw_not_instance(a[0], "EntityGraph", "graph");
    PyEntityGraph& src = EG(a[0]);
    qg::EntityGraph taken;
    {
      // The EntityGraph's contents are moved out under an exclusive hold and the source is reset.
      // The Python EntityGraph stays usable but is empty afterward.
      ExclusiveHold hold(src.flag);
      taken = std::move(src.value);
      src.value = qg::EntityGraph();
    }
    // The source hold ended with the block above, so building the new handle does not hold the
    // EntityGraph's flag.
    return new_shared_graph(tp, std::move(taken));
  });
}

TW_METHOD(sg_from_grid) {
  (void)self;
  return guard([&] {
    static const Signature sig{"SharedGraph.from_grid()", {"grid", "ns"}, 1};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    // The grid and optional namespace are handled as in EntityGraph.from_grid, and a given
    // namespace is emptied even if loading fails.
    Reading<PyHGrid> grid(a[0], data::hgrid_type(), "HGrid", "grid");
    std::optional<qo::DefNamespace> ns = take_opt_namespace(a[1], "ns");
    qg::EntityGraph g = graph_ok(qg::EntityGraph::from_grid(*grid, std::move(ns)));
    return new_shared_graph(shared_graph_type(), std::move(g));
  });
}

TW_SG(sg_add, "SharedGraph.add()", 1, TW_PARAMS("entity"), 1, [](Args a, CS h) {
  qd::HDict entity = PyHDict::to_core(a[0], "entity");
  // The mutation goes through the const handle under the cell's shared hold. The new id string is
  // returned.
  return str_obj(graph_ok(h.add(std::move(entity))));
})

TW_SG(sg_get, "SharedGraph.get()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CS h) {
  const std::string id = arg_str(a[0], "ref_val");
  return dict_or_none(h.get(id));
})

TW_SG(sg_update, "SharedGraph.update()", 2, TW_PARAMS("ref_val", "changes"), 2,
      [](Args a, CS h) -> PyObject* {
        const std::string id = arg_str(a[0], "ref_val");
        qd::HDict changes = PyHDict::to_core(a[1], "changes");
        graph_ok(h.update(id, std::move(changes)));
        Py_RETURN_NONE;
      })

TW_SG(sg_remove, "SharedGraph.remove()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CS h) {
  const std::string id = arg_str(a[0], "ref_val");
  return PyHDict::from_core(graph_ok(h.remove(id)));
})

// `read` and `all` run their query with the interpreter lock released, on a
// clone of the handle; no Python object is touched meanwhile.
TW_SG(sg_read, "SharedGraph.read()", 2, TW_PARAMS("filter_expr", "limit"), 1, [](Args a, CS h) {
  const std::string filter = arg_str(a[0], "filter_expr");
  const size_t limit = arg_count(a[1], "limit", 0);
  // The clone is made while the interpreter lock is held. Only the clone is used while the lock is
  // released.
  std::optional<qsh::SharedGraph> clone(h);
  std::optional<std::expected<qd::HGrid, qg::GraphError>> result;
  {
    GilReleased unlocked;
    // Only core work runs in this block. The result is stored and checked after the lock returns,
    // because graph_ok may raise a Python exception, and that needs the lock.
    result.emplace(clone->read_filter(filter, limit));
    // The clone is dropped inside the block, before the lock is taken back.
    clone.reset();
  }
  return PyHGrid::from_core(graph_ok(std::move(*result)));
})

TW_SG(sg_all, "SharedGraph.all()", 0, {}, 0, [](Args, CS h) {
  std::optional<qsh::SharedGraph> clone(h);
  std::vector<qd::HDict> entities;
  {
    GilReleased unlocked;
    // The entities are collected without the lock. dict_list converts them only after the lock is
    // held again.
    entities = clone->all_entities();
    clone.reset();
  }
  return dict_list(std::move(entities));
})

TW_SG(sg_is_empty, "SharedGraph.is_empty()", 0, {}, 0,
      [](Args, CS h) { return py_bool(h.is_empty()); })

TW_SG(sg_contains, "SharedGraph.contains()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CS h) {
  const std::string id = arg_str(a[0], "ref_val");
  // SharedGraph has no membership slot, so this method is the way to test for an id.
  return py_bool(h.contains(id));
})

TW_SG(sg_refs_from, "SharedGraph.refs_from()", 2, TW_PARAMS("ref_val", "ref_type"), 1,
      [](Args a, CS h) {
        const std::string id = arg_str(a[0], "ref_val");
        const auto tag = arg_opt_str(a[1], "ref_type");
        return str_list(h.refs_from(id, opt_view(tag)));
      })

TW_SG(sg_refs_to, "SharedGraph.refs_to()", 2, TW_PARAMS("ref_val", "ref_type"), 1,
      [](Args a, CS h) {
        const std::string id = arg_str(a[0], "ref_val");
        const auto tag = arg_opt_str(a[1], "ref_type");
        return str_list(h.refs_to(id, opt_view(tag)));
      })

TW_SG(sg_all_edges, "SharedGraph.all_edges()", 0, {}, 0,
      [](Args, CS h) { return edge_list(h.all_edges()); })

TW_SG(sg_neighbors, "SharedGraph.neighbors()", 3, TW_PARAMS("ref_val", "hops", "ref_types"), 1,
      [](Args a, CS h) {
        const std::string id = arg_str(a[0], "ref_val");
        const size_t hops = arg_count(a[1], "hops", 1);
        const auto tags = arg_opt_str_list(a[2], "ref_types");
        // The defaults match EntityGraph.neighbors: hops 1 and no ref-type restriction.
        return neighbors_obj(h.neighbors(id, hops, tags));
      })

TW_SG(sg_shortest_path, "SharedGraph.shortest_path()", 2, TW_PARAMS("from_ref", "to_ref"), 2,
      [](Args a, CS h) {
        const std::string from = arg_str(a[0], "from_ref");
        const std::string to = arg_str(a[1], "to_ref");
        return str_list(h.shortest_path(from, to));
      })

TW_SG(sg_subtree, "SharedGraph.subtree()", 2, TW_PARAMS("root", "max_depth"), 1, [](Args a, CS h) {
  const std::string root = arg_str(a[0], "root");
  // max_depth defaults to 10.
  const size_t depth = arg_count(a[1], "max_depth", 10);
  return subtree_obj(graph_ok(h.subtree(root, depth)));
})

TW_SG(sg_changes_since, "SharedGraph.changes_since()", 1, TW_PARAMS("version"), 1,
      [](Args a, CS h) { return changes_obj(h.changes_since(arg_u64(a[0], "version"))); })

TW_SG(sg_entities_fitting, "SharedGraph.entities_fitting()", 1, TW_PARAMS("spec_name"), 1,
      [](Args a, CS h) {
        const std::string name = arg_str(a[0], "spec_name");
        // The core returns owned dicts, which are moved into the HDict objects.
        return dict_list(h.entities_fitting(name));
      })

TW_SG(sg_validate, "SharedGraph.validate()", 0, {}, 0,
      [](Args, CS h) { return issues_obj(h.validate()); })

TW_SG(sg_ref_chain, "SharedGraph.ref_chain()", 2, TW_PARAMS("ref_val", "ref_tags"), 2,
      [](Args a, CS h) {
        const std::string id = arg_str(a[0], "ref_val");
        const auto tags = arg_str_list(a[1], "ref_tags");
        return dict_list(h.ref_chain(id, tags));
      })

TW_SG(sg_site_for, "SharedGraph.site_for()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CS h) {
  const std::string id = arg_str(a[0], "ref_val");
  return dict_or_none(h.site_for(id));
})

TW_SG(sg_children_of, "SharedGraph.children_of()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CS h) {
  const std::string id = arg_str(a[0], "ref_val");
  return dict_list(h.children(id));
})

TW_SG(sg_equip_points, "SharedGraph.equip_points()", 2, TW_PARAMS("equip_ref", "filter"), 1,
      [](Args a, CS h) {
        const std::string id = arg_str(a[0], "equip_ref");
        const auto filter = arg_opt_str(a[1], "filter");
        return dict_list(h.equip_points(id, opt_view(filter)));
      })

TW_SG(sg_hierarchy_tree, "SharedGraph.hierarchy_tree()", 2, TW_PARAMS("root", "max_depth"), 1,
      [](Args a, CS h) {
        const std::string root = arg_str(a[0], "root");
        const size_t depth = arg_count(a[1], "max_depth", 10);
        // A missing root gives None, and otherwise the result is nested dicts as for EntityGraph.
        return tree_or_none(graph_ok(h.hierarchy_tree(root, depth)));
      })

TW_SG(sg_classify, "SharedGraph.classify()", 1, TW_PARAMS("ref_val"), 1, [](Args a, CS h) {
  const std::string id = arg_str(a[0], "ref_val");
  // opt_str_obj turns the optional class tag into a str or None.
  return opt_str_obj(h.classify(id));
})

PyObject* sg_version(PyObject* self, void*) {
  return read_cell<PySharedGraph>(self, [](CS h) { return u64_obj(h.version()); });
}

PyObject* sg_subscriber_count(PyObject* self, void*) {
  // Reads the handle's current subscriber count through read_cell.
  return read_cell<PySharedGraph>(self, [](CS h) { return size_obj(h.subscriber_count()); });
}

Py_ssize_t sg_len(PyObject* self) {
  // len() goes through cell_len on the handle's len().
  return cell_len<PySharedGraph>(self, [](CS h) { return h.len(); });
}

PyObject* sg_repr(PyObject* self) {
  return read_cell<PySharedGraph>(self, [](CS h) {
    const size_t len = h.len();
    const uint64_t version = h.version();
    return str_obj(fmt::format("SharedGraph(len={}, version={})", len, version));
  });
}

PyGetSetDef sg_getset[] = {
    {"version", sg_version, nullptr, nullptr, nullptr},
    {"subscriber_count", sg_subscriber_count, nullptr, "Number of active broadcast subscribers.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef sg_methods[] = {
    {"from_grid", TW_FN(sg_from_grid), kFast | METH_STATIC,
     "from_grid(grid, ns=None)\n--\n\nCreate a SharedGraph from an HGrid."},
    {"add", TW_FN(sg_add), kFast,
     "add($self, entity)\n--\n\nAdd an entity to the shared graph. Returns the ref value string."},
    {"get", TW_FN(sg_get), kFast,
     "get($self, ref_val)\n--\n\nGet an entity by ref value. Returns HDict or None."},
    {"update", TW_FN(sg_update), kFast,
     "update($self, ref_val, changes)\n--\n\nUpdate an entity by merging changes into existing "
     "tags."},
    {"remove", TW_FN(sg_remove), kFast,
     "remove($self, ref_val)\n--\n\nRemove an entity by ref value. Returns the removed HDict."},
    {"read", TW_FN(sg_read), kFast,
     "read($self, filter_expr, limit=0)\n--\n\nQuery entities matching a Haystack filter. Returns "
     "an HGrid of results."},
    {"all", TW_FN(sg_all), kFast, "all($self)\n--\n\nReturn all entities as a list of HDict."},
    {"is_empty", TW_FN(sg_is_empty), kFast,
     "is_empty($self)\n--\n\nReturn True if the graph contains no entities."},
    {"contains", TW_FN(sg_contains), kFast,
     "contains($self, ref_val)\n--\n\nReturn True if an entity with the given ref exists."},
    {"refs_from", TW_FN(sg_refs_from), kFast,
     "refs_from($self, ref_val, ref_type=None)\n--\n\nGet ref values that the given entity "
     "points to via ref tags."},
    {"refs_to", TW_FN(sg_refs_to), kFast,
     "refs_to($self, ref_val, ref_type=None)\n--\n\nGet ref values of entities pointing to the "
     "given entity."},
    {"all_edges", TW_FN(sg_all_edges), kFast,
     "all_edges($self)\n--\n\nReturn all edges as list of (source, ref_tag, target) tuples."},
    {"neighbors", TW_FN(sg_neighbors), kFast,
     "neighbors($self, ref_val, hops=1, ref_types=None)\n--\n\n"
     "BFS neighborhood: entities and edges within `hops` of `ref_val`."},
    {"shortest_path", TW_FN(sg_shortest_path), kFast,
     "shortest_path($self, from_ref, to_ref)\n--\n\n"
     "BFS shortest path from `from_ref` to `to_ref`. Returns list of ref strings."},
    {"subtree", TW_FN(sg_subtree), kFast,
     "subtree($self, root, max_depth=10)\n--\n\n"
     "Return the subtree rooted at `root` up to `max_depth` levels."},
    {"changes_since", TW_FN(sg_changes_since), kFast,
     "changes_since($self, version)\n--\n\nReturn changelog entries since a given graph version."},
    {"entities_fitting", TW_FN(sg_entities_fitting), kFast,
     "entities_fitting($self, spec_name)\n--\n\nReturn entities that structurally fit a given "
     "ontology spec."},
    {"validate", TW_FN(sg_validate), kFast,
     "validate($self)\n--\n\nValidate all entities against the attached namespace. Returns issue "
     "strings."},
    {"ref_chain", TW_FN(sg_ref_chain), kFast,
     "ref_chain($self, ref_val, ref_tags)\n--\n\n"
     "Walk the ref chain from an entity following the given ref tags in order."},
    {"site_for", TW_FN(sg_site_for), kFast,
     "site_for($self, ref_val)\n--\n\n"
     "Find the site entity for any entity by walking up the ref chain."},
    {"children_of", TW_FN(sg_children_of), kFast,
     "children_of($self, ref_val)\n--\n\nGet all direct children of an entity."},
    {"equip_points", TW_FN(sg_equip_points), kFast,
     "equip_points($self, equip_ref, filter=None)\n--\n\n"
     "Get all points for an equip, optionally filtered."},
    {"hierarchy_tree", TW_FN(sg_hierarchy_tree), kFast,
     "hierarchy_tree($self, root, max_depth=10)\n--\n\nBuild a hierarchy tree from a root entity."},
    {"classify", TW_FN(sg_classify), kFast,
     "classify($self, ref_val)\n--\n\nClassify an entity by its most specific type tag."},
    {nullptr, nullptr, 0, nullptr}};

// ---- SnapshotWriter -----------------------------------------------------------------------

using PySnapshotWriter = Cell<qsn::SnapshotWriter>;

PyObject* sw_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"SnapshotWriter.__new__()", {"dir", "max_snapshots"}, 1};
    PyObject* a[2];
    parse_args(sig, args, kwargs, a);
    const std::string dir = arg_str(a[0], "dir");
    const size_t max = arg_count(a[1], "max_snapshots", 10);
    // max_snapshots defaults to 10. The dir text becomes a filesystem path and is not checked
    // here.
    return make_cell<PySnapshotWriter>(tp, qsn::SnapshotWriter(std::filesystem::path(dir), max, 3));
  });
}

TW_METHOD(sw_write) {
  return guard([&] {
    static const Signature sig{"SnapshotWriter.write()", {"graph"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto& w = *reinterpret_cast<PySnapshotWriter*>(self);
    // The writer cell is held shared before `graph` is checked. The graph's cell is then held
    // shared for the whole write.
    SharedHold hold(w.flag);
    if (!is_instance(a[0], shared_graph_type())) throw_not_instance(a[0], "SharedGraph", "graph");
    SharedHold graph_hold(SG(a[0]).flag);
    // Returns the path of the written file as text. A snapshot failure raises RuntimeError.
    return path_obj(snap_ok(w.value.write(SG(a[0]).value)));
  });
}

TW_METHOD(sw_rotate) {
  static const Signature sig{"SnapshotWriter.rotate()", {}, 0};
  return read_cell_method<PySnapshotWriter>(sig, self, args, nargs, kwnames,
                                            [](const qsn::SnapshotWriter& w) {
                                              // Runs rotate on the writer through read_cell_method
                                              // and returns the count the core reports. A failure
                                              // raises RuntimeError.
                                              return size_obj(snap_ok(w.rotate()));
                                            });
}

// The repr is a fixed text and shows no writer state.
PyObject* sw_repr(PyObject*) { return guard([] { return str_obj("SnapshotWriter"); }); }

PyMethodDef sw_methods[] = {
    {"write", TW_FN(sw_write), kFast,
     "write($self, graph)\n--\n\nWrite a snapshot of the graph. Returns the file path."},
    {"rotate", TW_FN(sw_rotate), kFast,
     "rotate($self)\n--\n\nRotate old snapshots beyond max_snapshots. Returns count removed."},
    {nullptr, nullptr, 0, nullptr}};

// ---- SnapshotMeta -------------------------------------------------------------------------

struct MetaRecord {
  std::string path;  // the text passed to load_snapshot
  // The graph version recorded in the loaded snapshot.
  uint64_t graph_version = 0;
  // Stored signed; load_snapshot casts the core value to int64_t.
  int64_t timestamp = 0;
  // 32-bit count, converted with PyLong_FromUnsignedLong.
  uint32_t entity_count = 0;
  uint64_t skipped_rows = 0;  // rows of the file that were not loaded
};
using PySnapshotMeta = Boxed<MetaRecord>;

const MetaRecord& M(PyObject* o) { return value_of<MetaRecord>(o); }

PyObject* meta_entity_count(PyObject* self, void*) {
  // Returns entity_count as an unsigned Python int.
  return guard([&] { return check(PyLong_FromUnsignedLong(M(self).entity_count)); });
}
PyObject* meta_graph_version(PyObject* self, void*) {
  return guard([&] { return u64_obj(M(self).graph_version); });
}
PyObject* meta_timestamp(PyObject* self, void*) {
  return guard([&] { return check(PyLong_FromLongLong(M(self).timestamp)); });
}
PyObject* meta_path(PyObject* self, void*) { return guard([&] { return str_obj(M(self).path); }); }
PyObject* meta_skipped_rows(PyObject* self, void*) {
  return guard([&] { return u64_obj(M(self).skipped_rows); });
}

// The repr shows the entity count, version and path. Timestamp and skipped rows are left out.
PyObject* meta_repr(PyObject* self) {
  return guard([&] {
    const auto& m = M(self);
    return str_obj(fmt::format("SnapshotMeta(entities={}, version={}, path='{}')", m.entity_count,
                               m.graph_version, m.path));
  });
}

PyGetSetDef meta_getset[] = {{"entity_count", meta_entity_count, nullptr, nullptr, nullptr},
                             {"graph_version", meta_graph_version, nullptr, nullptr, nullptr},
                             {"timestamp", meta_timestamp, nullptr, nullptr, nullptr},
                             {"path", meta_path, nullptr, nullptr, nullptr},
                             {"skipped_rows", meta_skipped_rows, nullptr,
                              "Rows of the file that were not loaded (each is logged).", nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- module functions ---------------------------------------------------------------------

// Each row that a load passed over is a warning of the "tarnwick.graph"
// logger; past the first reports, one line gives the number left.
void log_skipped_rows(const std::string& path, const qsn::SnapshotMeta& meta) {
  // The logging module is imported again on every call. The logger is looked up by name, so it is
  // the same logger each time.
  py::object logging = steal(PyImport_ImportModule("logging"));
  py::object logger = steal(PyObject_CallMethod(logging.ptr(), "getLogger", "s", "tarnwick.graph"));
  // Each detail text in meta.skipped is logged as a warning, using logging's own %-formatting with
  // the path and the text as arguments.
  for (const std::string& what : meta.skipped) {
    steal(PyObject_CallMethod(logger.ptr(), "warning", "sss", "snapshot %s: skipped %s",
                              path.c_str(), what.c_str()));
  }
  // When more rows were skipped than there are detail texts, one summary line covers the rest. For
  // example, 120 skipped rows with 100 texts logs "skipped 20 more rows".
  if (meta.skipped_rows > meta.skipped.size()) {
    // The count is turned into text because the "sss" format passes only C strings.
    const std::string more = std::to_string(meta.skipped_rows - meta.skipped.size());
    steal(PyObject_CallMethod(logger.ptr(), "warning", "sss", "snapshot %s: skipped %s more rows",
                              path.c_str(), more.c_str()));
  }
}

PyObject* load_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"load_snapshot()", {"path", "graph"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string path = arg_str(a[0], "path");
    // The path is converted first, then the graph must be a SharedGraph. The target graph's cell
    // is held shared during the load.
    if (!is_instance(a[1], shared_graph_type())) throw_not_instance(a[1], "SharedGraph", "graph");
    SharedHold hold(SG(a[1]).flag);
    // The load writes into the graph through a copy of its handle, not through the cell's own
    // value.
    qsh::SharedGraph handle = SG(a[1]).value;
    qsn::SnapshotMeta meta = snap_ok(qsn::SnapshotReader::load(std::filesystem::path(path), handle));
    // Warnings are logged only when some rows were skipped; a clean load logs nothing.
    if (meta.skipped_rows != 0) log_skipped_rows(path, meta);
    // The record keeps the path text exactly as the caller gave it, not a resolved path.
    MetaRecord rec{path, meta.graph_version, static_cast<int64_t>(meta.timestamp),
                   meta.entity_count, meta.skipped_rows};
    return make_boxed(snapshot_meta_type(), std::move(rec));
  });
}

PyObject* find_latest_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"find_latest_snapshot()", {"dir"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string dir = arg_str(a[0], "dir");
    // A directory error raises RuntimeError. An empty result, when no snapshot is found, returns
    // None.
    auto latest = snap_ok(qsn::SnapshotReader::find_latest(std::filesystem::path(dir)));
    if (!latest) Py_RETURN_NONE;
    return path_obj(*latest);
  });
}

// This array has no sentinel because it is never walked. The getters at the end of the file return
// its entries by position.
PyMethodDef function_defs[] = {
    {"load_snapshot", TW_FN(load_snapshot), kFast,
     "load_snapshot(path, graph)\n--\n\n"
     "Load a snapshot file into a SharedGraph. Returns snapshot metadata."},
    {"find_latest_snapshot", TW_FN(find_latest_snapshot), kFast,
     "find_latest_snapshot(dir)\n--\n\n"
     "Find the latest snapshot file in a directory. Returns the path or None."},
};

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------

qsh::SharedGraph PySharedGraph::handle(PyObject* obj, const char* arg) {
  // Checks the type, then returns a copy of the handle taken under a shared hold. The caller gets
  // its own handle to the same graph.
  if (!is_instance(obj, shared_graph_type())) throw_not_instance(obj, "SharedGraph", arg);
  SharedHold hold(SG(obj).flag);
  return SG(obj).value;
}

// Boxes a change record into a new GraphDiff. Only this code creates GraphDiff objects, because
// the type has no Py_tp_new slot.
PyObject* PyGraphDiff::from_core(qg::GraphDiff d) { return make_boxed(graph_diff_type(), std::move(d)); }

PyObject* hierarchy_node_to_py(const qg::HierarchyNode& root) {
  // Each pending node with the list its dict goes into (null for the root).
  struct Pending {
    const qg::HierarchyNode* node;
    PyObject* parent_list;  // borrowed: owned by a dict already built
  };
  // The tree is built with an explicit stack instead of recursion, so a deep hierarchy does not
  // deepen the C++ call stack.
  py::object result;
  std::vector<Pending> stack{{&root, nullptr}};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    // Each node becomes a dict with "entity" (an HDict copy), "depth" (int) and "children" (a
    // list, first empty).
    py::object d = steal(PyDict_New());
    py::object entity = steal(PyHDict::from_core(p.node->entity));
    py::object depth = steal(PyLong_FromSize_t(p.node->depth));
    py::object children = steal(PyList_New(0));
    if (PyDict_SetItemString(d.ptr(), "entity", entity.ptr()) < 0 ||
        PyDict_SetItemString(d.ptr(), "depth", depth.ptr()) < 0 ||
        PyDict_SetItemString(d.ptr(), "children", children.ptr()) < 0) {
      throw_pending();
    }
    // Only the root has no parent list, so its dict becomes the result. Every other dict is
    // appended to its parent's children list.
    if (p.parent_list == nullptr) {
      result = d;
    } else if (PyList_Append(p.parent_list, d.ptr()) < 0) {
      throw_pending();
    }
    // Children are pushed last first so that they are appended in order.
    for (auto it = p.node->children.rbegin(); it != p.node->children.rend(); ++it) {
      // The children list pointer is borrowed. It stays valid because the dict just built owns the
      // list, and that dict is itself owned by the result or by its own parent's list.
      stack.push_back({&*it, children.ptr()});
    }
  }
  // The whole nested structure is handed to the caller through the root dict.
  return result.release().ptr();
}

// ---- type objects -------------------------------------------------------------------------

PyTypeObject* entity_graph_type() {
  // Built on the first call and cached. EntityGraph has a constructor, len(), and the `in`
  // operator through eg_contains.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, eg_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyEntityGraph>),
        TW_SLOT(Py_tp_repr, eg_repr),
        TW_SLOT(Py_sq_length, eg_len),
        TW_SLOT(Py_sq_contains, eg_contains),
        TW_SLOT(Py_tp_methods, eg_methods),
        TW_SLOT(Py_tp_getset, eg_getset),
        {Py_tp_doc,
         const_cast<char*>(
             "EntityGraph()\n--\n\n"
             "In-memory entity graph with tag indexing, ref adjacency, and filter queries.\n\n"
             "Entities are HDict values indexed by their `id` ref tag. The graph supports\n"
             "CRUD operations, tag-bitmap-accelerated filter queries, bidirectional ref\n"
             "traversal, and change tracking.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.EntityGraph", sizeof(PyEntityGraph), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* shared_graph_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // SharedGraph has a constructor and len(), but no membership slot. contains() is used instead.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, sg_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PySharedGraph>),
        TW_SLOT(Py_tp_repr, sg_repr),
        TW_SLOT(Py_sq_length, sg_len),
        TW_SLOT(Py_tp_methods, sg_methods),
        TW_SLOT(Py_tp_getset, sg_getset),
        {Py_tp_doc,
         const_cast<char*>(
             "SharedGraph(graph=None)\n--\n\n"
             "Thread-safe shared entity graph (quillet::graph::shared::SharedGraph: a\n"
             "reference-counted reader-writer lock over an EntityGraph).\n\n"
             "Safe for concurrent reads and serialised writes. Use it for multi-threaded\n"
             "server use or for sharing a graph between Python threads.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.SharedGraph", sizeof(PySharedGraph), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

// The DiffOp type is built and cached by EnumClass from DiffOpEnum.
PyTypeObject* diff_op_type() { return DiffOpClass::type(); }

PyTypeObject* graph_diff_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qg::GraphDiff>),
        TW_SLOT(Py_tp_repr, diff_repr),
        TW_SLOT(Py_tp_getset, diff_getset),
        {Py_tp_doc, const_cast<char*>("Record of a single change to the entity graph.\n\n"
                                      "Contains the version, operation type, entity ref, and "
                                      "old/new entity state.")},
        {0, nullptr}};
    // GraphDiff has no Py_tp_new slot. Its instances come only from PyGraphDiff::from_core.
    static PyType_Spec spec{"builtins.GraphDiff", sizeof(PyGraphDiff), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* snapshot_writer_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // SnapshotWriter has a constructor, write and rotate methods, and a fixed repr, but no
    // getters.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, sw_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PySnapshotWriter>),
        TW_SLOT(Py_tp_repr, sw_repr),
        TW_SLOT(Py_tp_methods, sw_methods),
        {Py_tp_doc,
         const_cast<char*>("SnapshotWriter(dir, max_snapshots=10)\n--\n\n"
                           "Writes periodic snapshots of a SharedGraph to disk in HLSS format.\n\n"
                           "Manages a directory of snapshot files with automatic rotation.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.SnapshotWriter", sizeof(PySnapshotWriter), 0, kFlags,
                            slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* snapshot_meta_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<MetaRecord>),
        TW_SLOT(Py_tp_repr, meta_repr),
        TW_SLOT(Py_tp_getset, meta_getset),
        {Py_tp_doc, const_cast<char*>("Metadata returned when loading a snapshot file.")},
        {0, nullptr}};
    // SnapshotMeta has no Py_tp_new slot. Its instances come only from load_snapshot.
    static PyType_Spec spec{"builtins.SnapshotMeta", sizeof(PySnapshotMeta), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

// Returns the load_snapshot entry, index 0 of function_defs.
PyMethodDef* load_snapshot_def() { return &function_defs[0]; }
// Returns the find_latest_snapshot entry, index 1 of function_defs.
PyMethodDef* find_latest_snapshot_def() { return &function_defs[1]; }

}  // namespace tarnwick::graph
