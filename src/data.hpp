// HDict, HGrid, HCol and HList, their iterators, and the wrapping functions
// with which the other bindings pass dicts and grids across the boundary.
#pragma once

#include <quillet/kinds/kind.hpp>

#include <optional>

#include "common.hpp"

namespace tarnwick::data {

namespace qd = quillet::data;
using quillet::kinds::Kind;

// The binding type behind HDict: one owned core dict and a borrow flag.
struct PyHDict : Cell<qd::HDict> {
  // A new HDict object owning `d`.
  static PyObject* from_core(qd::HDict d);
  // A copy of the dict held by `obj`, which must be an HDict (else a TypeError
  // naming `arg`); read under a shared hold.
  static qd::HDict to_core(PyObject* obj, const char* arg);
};

// The binding type behind HGrid.
struct PyHGrid : Cell<qd::HGrid> {
  static PyObject* from_core(qd::HGrid g);
  static qd::HGrid to_core(PyObject* obj, const char* arg);
};

// The binding type behind HList.
struct PyHList : Cell<quillet::kinds::List> {
  static PyObject* from_core(quillet::kinds::List items);
};

// The frozen column class.
using PyHCol = Boxed<qd::HCol>;

PyTypeObject* hdict_type();
PyTypeObject* hgrid_type();
PyTypeObject* hlist_type();
PyTypeObject* hcol_type();

// A read of a dict, grid or list argument in place, under a shared hold.
// The object must be an instance of the class (else a TypeError naming `arg`).
template <class W>
class Reading {
 public:
  Reading(PyObject* obj, PyTypeObject* tp, const char* expected, const char* arg)
      : obj_(check_class(obj, tp, expected, arg)), hold_(obj_->flag) {}
  const auto& operator*() const { return obj_->value; }
  const auto* operator->() const { return &obj_->value; }

 private:
  static W* check_class(PyObject* obj, PyTypeObject* tp, const char* expected, const char* arg) {
    if (!is_instance(obj, tp)) throw_not_instance(obj, expected, arg);
    return reinterpret_cast<W*>(obj);
  }
  W* obj_;
  SharedHold hold_;
};

// For the value conversion: a copy of the content when `obj` is of the class
// and can be read now (no changing call holds it); none otherwise.
std::optional<qd::HDict> try_copy_dict(PyObject* obj);
std::optional<qd::HGrid> try_copy_grid(PyObject* obj);
std::optional<quillet::kinds::List> try_copy_list(PyObject* obj);

}  // namespace tarnwick::data
