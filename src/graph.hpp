// EntityGraph, SharedGraph, DiffOp, GraphDiff, SnapshotWriter and SnapshotMeta, and the snapshot functions.
#pragma once

#include <quillet/graph/changelog.hpp>
#include <quillet/graph/entity_graph.hpp>
#include <quillet/graph/shared.hpp>
#include <quillet/graph/walks.hpp>

#include "common.hpp"

namespace tarnwick::graph {

// The binding type behind EntityGraph: one owned core graph and a borrow
// flag (held exclusively by add, add_grid, update, remove and index_field).
struct PyEntityGraph : Cell<quillet::graph::EntityGraph> {};

// The binding type behind SharedGraph: one handle on a shared core graph.
// The handle itself never changes after construction; every method holds
// the flag shared.
struct PySharedGraph : Cell<quillet::graph::shared::SharedGraph> {
  // A clone of the handle held by `obj`, which must be a SharedGraph (else a
  // TypeError naming `arg`).
  static quillet::graph::shared::SharedGraph handle(PyObject* obj, const char* arg);
};

// The binding type behind GraphDiff: an immutable copy of one change record.
struct PyGraphDiff : Boxed<quillet::graph::GraphDiff> {
  static PyObject* from_core(quillet::graph::GraphDiff d);
};

// A hierarchy tree as nested dicts {"entity": HDict, "depth": int,
// "children": [...]}.  Built with an explicit stack: trees as deep as the
// caller asked for convert without recursion.
PyObject* hierarchy_node_to_py(const quillet::graph::HierarchyNode& root);

// Each getter returns the class or function description, or null while
// the binding is not built; the module body skips null entries.
PyTypeObject* entity_graph_type();
PyTypeObject* shared_graph_type();
PyTypeObject* diff_op_type();
PyTypeObject* graph_diff_type();
PyTypeObject* snapshot_writer_type();
PyTypeObject* snapshot_meta_type();
PyMethodDef* load_snapshot_def();
PyMethodDef* find_latest_snapshot_def();

}  // namespace tarnwick::graph
