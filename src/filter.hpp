// Filter, CmpOp and Path, and the functions parse_filter and matches_filter.
#pragma once

#include "common.hpp"

namespace tarnwick::filter {

// Each getter returns the class or function description, or null while
// the binding is not built; the module body skips null entries.
PyTypeObject* filter_type();
PyTypeObject* cmp_op_type();
PyTypeObject* path_type();
PyMethodDef* parse_filter_def();
PyMethodDef* matches_filter_def();

}  // namespace tarnwick::filter
