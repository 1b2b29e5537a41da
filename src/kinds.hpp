// The scalar value classes (Marker, NA, Remove, Number, Ref, Uri, Symbol,
// XStr, Coord) and HDateTime: immutable wrappers of the core scalars.
#pragma once

#include <quillet/kinds/kind.hpp>

#include "common.hpp"

namespace tarnwick::kinds {

namespace qk = quillet::kinds;

// Binding types: one Python object holding one core scalar.
struct Empty {};
using PyMarker = Boxed<Empty>;
using PyNA = Boxed<Empty>;
using PyRemove = Boxed<Empty>;
using PyNumber = Boxed<qk::Number>;
using PyRef_ = Boxed<qk::HRef>;
using PyUri = Boxed<qk::Uri>;
using PySymbol = Boxed<qk::Symbol>;
using PyXStr = Boxed<qk::XStr>;
using PyCoord = Boxed<qk::Coord>;
using PyHDateTime = Boxed<qk::HDateTime>;

PyTypeObject* marker_type();
PyTypeObject* na_type();
PyTypeObject* remove_type();
PyTypeObject* number_type();
PyTypeObject* ref_type();
PyTypeObject* uri_type();
PyTypeObject* symbol_type();
PyTypeObject* xstr_type();
PyTypeObject* coord_type();
PyTypeObject* hdatetime_type();

// New Python objects holding copies of the core values.
PyObject* new_marker();
PyObject* new_na();
PyObject* new_remove();
PyObject* wrap(const qk::Number& v);
PyObject* wrap(const qk::HRef& v);
PyObject* wrap(const qk::Uri& v);
PyObject* wrap(const qk::Symbol& v);
PyObject* wrap(const qk::XStr& v);
PyObject* wrap(const qk::Coord& v);
PyObject* wrap(const qk::HDateTime& v);

// Plain float text: shortest round-trip digits, positional, "inf"/"NaN".
std::string plain_float(double v);

}  // namespace tarnwick::kinds
