// The eight codec functions (root module and `tarnwick.codecs`).
#pragma once

#include "common.hpp"

namespace tarnwick::codecs {

PyMethodDef* encode_grid_def();
PyMethodDef* decode_grid_def();
PyMethodDef* encode_scalar_def();
PyMethodDef* decode_scalar_def();
PyMethodDef* encode_grid_binary_def();
PyMethodDef* decode_grid_binary_def();
PyMethodDef* encode_dict_binary_def();
PyMethodDef* decode_dict_binary_def();

}  // namespace tarnwick::codecs
