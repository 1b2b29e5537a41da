// The Expr class.
#pragma once

#include "common.hpp"

namespace tarnwick::expr {

// Each getter returns the class or function description, or null while
// the binding is not built; the module body skips null entries.
PyTypeObject* expr_type();

}  // namespace tarnwick::expr
