// Conversion between Python objects and Haystack values.  Both directions
// copy: a converted value shares nothing with its source.
#pragma once

#include <quillet/kinds/kind.hpp>

#include "common.hpp"

namespace tarnwick::convert {

// Any Python object to a value; raises TypeError or ValueError for objects
// without a value form.
quillet::kinds::Kind py_to_kind(PyObject* obj);
// A value to a new Python object (a new reference).
PyObject* kind_to_py(const quillet::kinds::Kind& value);

}  // namespace tarnwick::convert
