// EntityGraph, SharedGraph, DiffOp, GraphDiff, SnapshotWriter and SnapshotMeta, and the snapshot functions.
#pragma once

#include "common.hpp"

namespace tarnwick::graph {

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
