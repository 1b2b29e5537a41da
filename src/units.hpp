// The four unit functions (root module and `tarnwick.units`).
#pragma once

#include "common.hpp"

namespace tarnwick::units {

PyMethodDef* convert_def();
PyMethodDef* compatible_def();
PyMethodDef* quantity_def();
PyMethodDef* base_unit_def();

}  // namespace tarnwick::units
