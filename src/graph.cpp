#include "graph.hpp"

namespace tarnwick::graph {

// Not built yet: the classes and functions of this submodule land here.
PyTypeObject* entity_graph_type() { return nullptr; }
PyTypeObject* shared_graph_type() { return nullptr; }
PyTypeObject* diff_op_type() { return nullptr; }
PyTypeObject* graph_diff_type() { return nullptr; }
PyTypeObject* snapshot_writer_type() { return nullptr; }
PyTypeObject* snapshot_meta_type() { return nullptr; }
PyMethodDef* load_snapshot_def() { return nullptr; }
PyMethodDef* find_latest_snapshot_def() { return nullptr; }

}  // namespace tarnwick::graph
