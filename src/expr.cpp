#include "expr.hpp"

namespace tarnwick::expr {

// Not built yet: the classes and functions of this submodule land here.
PyTypeObject* expr_type() { return nullptr; }

}  // namespace tarnwick::expr
