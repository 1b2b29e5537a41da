#include "filter.hpp"

namespace tarnwick::filter {

// Not built yet: the classes and functions of this submodule land here.
PyTypeObject* filter_type() { return nullptr; }
PyTypeObject* cmp_op_type() { return nullptr; }
PyTypeObject* path_type() { return nullptr; }
PyMethodDef* parse_filter_def() { return nullptr; }
PyMethodDef* matches_filter_def() { return nullptr; }

}  // namespace tarnwick::filter
