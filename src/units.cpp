// Unit conversion and lookups over the units database.
#include "units.hpp"

#include <quillet/kinds/units.hpp>

namespace tarnwick::units {

namespace qu = quillet::kinds::units;

namespace {

// A lookup by one text argument: the text found, or None.
template <class Lookup>
PyObject* text_lookup(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Lookup&& lookup) {
  // parse_args fills the one slot from positional or keyword input as the signature names it, and
  // the lookup's optional result goes through opt_str_obj, so a miss reaches Python as None rather
  // than as an error.
  return guard([&] {
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    return opt_str_obj(lookup(arg_str(a[0], sig.names[0])));
  });
}

// Reads val as a float and both unit texts, then converts through the units database; unlike the
// lookups, a failed conversion raises instead of returning None.
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // The Signature is built once, on the first call. The names passed to arg_f64 and arg_str
    // below repeat its names, so the two must be renamed together.
    static const Signature sig{"convert()", {"val", "from_unit", "to_unit"}, 3};
    PyObject* a[3];
    parse_args(sig, args, nargs, kwnames, a);
    const double val = arg_f64(a[0], "val");
    const std::string from = arg_str(a[1], "from_unit");
    const std::string to = arg_str(a[2], "to_unit");
    auto r = qu::convert(val, from, to);
    // The database error's own text becomes the ValueError message. Per the docstring, that covers
    // an unknown unit and a pair of incompatible units, so *r is only read on success.
    if (!r) raise(PyExc_ValueError, r.error().to_string());
    return check(PyFloat_FromDouble(*r));
  });
}

// Takes two unit texts and gives a Python bool; an unknown unit yields False rather than an
// exception.
PyObject* compatible(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"compatible()", {"a", "b"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string x = arg_str(a[0], "a");
    const std::string y = arg_str(a[1], "b");
    return py_bool(qu::compatible(x, y));
  });
}

// Shares text_lookup with base_unit, so both get the same parsing and the same None-on-miss
// result.
PyObject* quantity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"quantity()", {"unit"}, 1};
  return text_lookup(sig, args, nargs, kwnames,
                     [](const std::string& unit) { return qu::quantity(unit); });
}

// The argument is a quantity name, such as the "temperature" that quantity() returns, not a unit.
PyObject* base_unit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"base_unit()", {"qty"}, 1};
  return text_lookup(sig, args, nargs, kwnames,
                     [](const std::string& qty) { return qu::base_unit(qty); });
}

// The accessors at the end return entries by index, so reordering this array means changing them
// too. Each docstring opens with "name(args)", a "--" line and a blank line, the CPython layout
// from which inspect reads the signature.
PyMethodDef defs[] = {
    {"convert", TW_FN(convert), kFast,
     "convert(val, from_unit, to_unit)\n--\n\n"
     "Convert a numeric value between compatible units.\n\n"
     "Args:\n"
     "    val: The numeric value to convert.\n"
     "    from_unit: Source unit name or symbol (e.g. \"\u00b0F\", \"fahrenheit\").\n"
     "    to_unit: Target unit name or symbol (e.g. \"\u00b0C\", \"celsius\").\n\n"
     "Returns:\n"
     "    The converted value as a float.\n\n"
     "Raises:\n"
     "    ValueError: If either unit is unknown or the units are incompatible."},
    {"compatible", TW_FN(compatible), kFast,
     "compatible(a, b)\n--\n\n"
     "Check if two units are compatible (measure the same quantity).\n\n"
     "Args:\n"
     "    a: First unit name or symbol.\n"
     "    b: Second unit name or symbol.\n\n"
     "Returns:\n"
     "    True when both units are known, convertible and of the same quantity."},
    {"quantity", TW_FN(quantity), kFast,
     "quantity(unit)\n--\n\n"
     "Get the quantity name for a unit (e.g. \"\u00b0F\" -> \"temperature\").\n\n"
     "Args:\n"
     "    unit: Unit name or symbol.\n\n"
     "Returns:\n"
     "    The quantity name, or None when the unit is unknown or its quantity has no "
     "base unit."},
    {"base_unit", TW_FN(base_unit), kFast,
     "base_unit(qty)\n--\n\n"
     "Get the base SI unit for a quantity (e.g. \"temperature\" -> \"celsius\").\n\n"
     "Args:\n"
     "    qty: Quantity name.\n\n"
     "Returns:\n"
     "    The base unit's name, or None for an unknown quantity."},
};

}  // namespace

// Each accessor points into the static array, so the same entry stays valid for the life of the
// program and can be registered in more than one module.
PyMethodDef* convert_def() { return &defs[0]; }
PyMethodDef* compatible_def() { return &defs[1]; }
PyMethodDef* quantity_def() { return &defs[2]; }
PyMethodDef* base_unit_def() { return &defs[3]; }

}  // namespace tarnwick::units
