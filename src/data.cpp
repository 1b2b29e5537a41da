/*
 * Defines the Python types HDict, HGrid, HList and HCol, plus iterator types, over core Haystack
 * values. HDict, HGrid and HList objects are cells that pair a value with a flag. Reading methods
 * take a SharedHold on the flag and changing methods an ExclusiveHold; converting a cell through
 * try_copy yields nothing when its flag refuses sharing, so a value is never copied into itself
 * mid-change. Values cross the boundary through py_to_kind and kind_to_py, and from_core and
 * to_core copy whole values in and out. Type objects are built on first request and cached in
 * function statics.
 */
#include "data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "convert.hpp"
#include "kinds.hpp"

namespace tarnwick::data {

namespace qk = quillet::kinds;
using convert::kind_to_py;
using convert::py_to_kind;

namespace {

// Bare layout casts with no type check. Each is applied only to the self of that type's own slots
// and methods, or to an object already known to be of that type.
PyHDict& D(PyObject* o) { return *reinterpret_cast<PyHDict*>(o); }
PyHGrid& G(PyObject* o) { return *reinterpret_cast<PyHGrid*>(o); }
PyHList& L(PyObject* o) { return *reinterpret_cast<PyHList*>(o); }

// Comparison of two containers of one class: equality only, and only while
// neither is being changed (else NotImplemented); orderings are a TypeError.
template <class W, class Eq>
PyObject* container_richcmp(PyObject* self, PyObject* other, int op, PyTypeObject* tp,
                            const char* cls, Eq&& eq) {
  // The tests run in this order. Another class gives NotImplemented, so hdict < 5 gets Python's
  // own TypeError. A held flag on either side also gives NotImplemented. Only then does an
  // ordering between two objects of the class raise the class-specific TypeError.
  return guard([&]() -> PyObject* {
    if (!is_instance(other, tp)) return not_implemented();
    W& a = *reinterpret_cast<W*>(self);
    W& b = *reinterpret_cast<W*>(other);
    if (!a.flag.can_share() || !b.flag.can_share()) return not_implemented();
    if (op != Py_EQ && op != Py_NE) {
      raise(PyExc_TypeError, fmt::format("{} only supports == and != comparison", cls));
    }
    const bool same = eq(a.value, b.value);
    return py_bool(op == Py_EQ ? same : !same);
  });
}

// For the value conversion: a copy when `obj` is of the class and no
// changing call holds it.
template <class W>
auto try_copy(PyObject* obj, PyTypeObject* tp) -> std::optional<decltype(W::value)> {
  if (!is_instance(obj, tp)) return std::nullopt;
  W& w = *reinterpret_cast<W*>(obj);
  if (!w.flag.can_share()) return std::nullopt;
  // Returns a full copy of the value, owned by the caller.
  return w.value;
}

// A changing method: parses its `K` arguments, then runs `body(value, a)`
// under an exclusive hold (the arguments are read inside it); returns None.
template <class W, size_t K, class F>
PyObject* change_method(const Signature& sig, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guard([&]() -> PyObject* {
    // A C++ array cannot have size zero, so methods without parameters still get one slot.
    PyObject* a[K > 0 ? K : 1] = {};
    parse_args(sig, args, nargs, kwnames, a);
    W& w = *reinterpret_cast<W*>(self);
    // The hold is taken before the body converts any argument. Converting self into itself, as in
    // lst.push(lst), therefore meets the held flag and fails as an unconvertible type.
    ExclusiveHold hold(w.flag);
    body(w.value, a);
    Py_RETURN_NONE;
  });
}

[[noreturn]] void key_error(std::string_view name) {
  // The name goes in as a str object, so the KeyError's argument is the plain tag name.
  py::object k = new_str(name);
  PyErr_SetObject(PyExc_KeyError, k.ptr());
  throw_pending();
}

// An optional column meta argument: an HDict, or None / left out for none.
qd::HDict opt_meta(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return qd::HDict();
  // Copied out of the wrapper, so later changes to the argument dict do not reach the column.
  return PyHDict::to_core(obj, "meta");
}

// An owned copy of the text, for names that get stored; name_view suits lookups only.
std::string name_arg(PyObject* obj, const char* arg) { return arg_str(obj, arg); }

// A tag name looked up and not kept: the str's own UTF-8 text.
std::string_view name_view(PyObject* obj, const char* arg) {
  if (!PyUnicode_Check(obj)) throw_not_instance(obj, "str", arg);
  // The view points into the str's own buffer, so it is valid only while the argument lives, that
  // is, within the call.
  return str_view(obj);
}

// The index rule of lists and grids: one correction of a negative index.
size_t resolve_index(int64_t i, size_t len, const char* msg) {
  // With len 3: -1 becomes 2 and -3 becomes 0. -4 becomes -1 and raises, as does 3. An empty
  // container rejects every index.
  if (i < 0) i += static_cast<int64_t>(len);
  if (i < 0 || static_cast<uint64_t>(i) >= len) raise(PyExc_IndexError, msg);
  return static_cast<size_t>(i);
}

// ---- iterators ----------------------------------------------------------------------

struct KeyIter {
  // Names are copied when the iterator is made, so changing the dict afterwards does not change
  // what it yields.
  std::vector<std::string> names;
  size_t pos = 0;
};
// A grid only ever gains rows at its end and never changes one in place, so
// "the rows as they were when iteration began" are its first `end` rows: the
// iterator keeps the grid alive and reads them there, copying nothing.
struct RowIter {
  // An owned reference, so the grid cannot be freed while the iterator lives.
  py::object grid;
  // The row count when iteration began; rows added later lie past it and are not visited.
  size_t end = 0;
  size_t pos = 0;
};
struct ListIter {
  // A whole copy of the list taken at iter() time, so later changes to the list are not seen.
  qk::List items;
  size_t pos = 0;
};

PyObject* key_iter_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    auto& it = value_of<KeyIter>(self);
    if (it.pos >= it.names.size()) return nullptr;  // end of iteration
    return str_obj(it.names[it.pos++]);
  });
}

// A walk over a large grid reads each row's shared tags once, from memory
// that no cache holds yet.  The iterator asks for them a few rows ahead: the
// holder of row i + kFar's tags first, then, once that has arrived, the tags
// of row i + kNear themselves (up to kMaxLines cache lines of them).
constexpr size_t kNear = 3;
constexpr size_t kFar = 6;
// kLine is taken as the cache line size. With kMaxLines 24, at most 1536 bytes of one row's
// entries are requested per step.
constexpr size_t kLine = 64;
constexpr size_t kMaxLines = 24;

void prefetch_rows(const std::vector<qd::HDict>& rows, size_t pos, size_t end) {
  // The second argument 1 marks the access as a write, since the later copy of that row updates
  // its holder.
  if (pos + kFar < end) __builtin_prefetch(&rows[pos + kFar].iter(), 1);
  // Both tests compare with end, not rows.size(). With pos 10 and end 14, row 16 is skipped and
  // only row 13 is fetched.
  if (pos + kNear < end) {
    const auto& entries = rows[pos + kNear].iter();
    const char* p = reinterpret_cast<const char*>(entries.data());
    // min caps the span: a row whose entries take under 1536 bytes is fetched whole, line by line.
    const size_t bytes = std::min(entries.size() * sizeof(qd::HDict::Entry), kMaxLines * kLine);
    for (size_t off = 0; off < bytes; off += kLine) __builtin_prefetch(p + off);
  }
}

PyObject* row_iter_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    auto& it = value_of<RowIter>(self);
    if (it.pos >= it.end) return nullptr;
    // rows is looked up again on each call because add_row may have moved the vector's storage
    // since the last one; indices below end stay valid.
    const auto& rows = G(it.grid.ptr()).value.rows;
    prefetch_rows(rows, it.pos, it.end);
    // Each row is copied into a new HDict, so changing it leaves the grid as it was.
    return PyHDict::from_core(rows[it.pos++]);
  });
}

PyObject* list_iter_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    auto& it = value_of<ListIter>(self);
    if (it.pos >= it.items.size()) return nullptr;
    const auto& item = it.items[it.pos++];
    // Converted from the iterator's own copy, not from the live list.
    return kind_to_py(item);
  });
}

template <class T>
PyTypeObject* iter_type(const char* name, iternextfunc next) {
  // These statics belong to each instantiation of T, so each iterator type gets its own slots and
  // spec.
  static PyType_Slot slots[] = {TW_SLOT(Py_tp_dealloc, boxed_dealloc<T>),
                                TW_SLOT(Py_tp_iter, PyObject_SelfIter),
                                TW_SLOT(Py_tp_iternext, next),
                                {0, nullptr}};
  // Sized as Boxed<T>, so the iterator state lives inside the Python object.
  static PyType_Spec spec{name, sizeof(Boxed<T>), 0, kNoNew, slots};
  return make_type(&spec);
}

PyTypeObject* key_iter_type() {
  // Made on the first call and reused by every later one.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = iter_type<KeyIter>("builtins.PyDictKeyIter", key_iter_next);
  return t;
}
PyTypeObject* row_iter_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = iter_type<RowIter>("builtins.PyGridRowIter", row_iter_next);
  return t;
}
PyTypeObject* list_iter_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = iter_type<ListIter>("builtins.PyListIter", list_iter_next);
  return t;
}

// ---- HDict -----------------------------------------------------------------------------

// Builds a core dict from a Python dict (or subclass), entry by entry.
qd::HDict dict_from_pydict(PyObject* src) {
  std::vector<qd::HDict::Entry> entries;
  // size0 is taken once and compared before every step. Converting a value can run Python code,
  // such as a __float__ method, that changes the source dict.
  const Py_ssize_t size0 = PyDict_GET_SIZE(src);
  Py_ssize_t remaining = size0;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  for (;;) {
    if (PyDict_GET_SIZE(src) != size0) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (!PyDict_Next(src, &pos, &k, &v)) break;
    // remaining catches a dict whose size held while its keys changed, for example one key deleted
    // and another added during conversion. Once size0 entries have been read, any further entry
    // raises.
    if (remaining == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    --remaining;
    // Borrowed key and value become owned references because conversion may drop the dict's own
    // references to them.
    py::object key = py::reinterpret_borrow<py::object>(k);
    py::object val = py::reinterpret_borrow<py::object>(v);
    // Only str keys are accepted; any other key raises TypeError before its value is converted.
    if (!PyUnicode_Check(key.ptr())) throw_not_instance_plain(key.ptr(), "str");
    std::string name(str_view(key.ptr()));
    Kind v = py_to_kind(val.ptr());
    entries.emplace_back(std::move(name), std::move(v));
  }
  // One sort for the whole dict rather than an ordered insert per tag.
  return qd::HDict::from_entries(std::move(entries));
}

PyObject* hdict_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // tags is optional: None and leaving it out both give an empty dict.
    static const Signature sig{"HDict.__new__()", {"tags"}, 0};
    PyObject* a[1];
    parse_args(sig, args, kwargs, a);
    qd::HDict d;
    if (a[0] != nullptr && a[0] != Py_None) {
      if (!PyDict_Check(a[0])) throw_not_instance(a[0], "dict", "tags");
      d = dict_from_pydict(a[0]);
    }
    // Built with tp, so a subclass gets an instance of the subclass.
    return make_cell<PyHDict>(tp, std::move(d));
  });
}

PyObject* hdict_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"HDict.from_dict()", {"d"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // Unlike the constructor, d is required and None is refused.
    if (!PyDict_Check(a[0])) throw_not_instance(a[0], "dict", "d");
    return PyHDict::from_core(dict_from_pydict(a[0]));
  });
}

// Method bodies with one str argument `name` and a shared hold.
template <class F>
PyObject* dict_read_name(const Signature& sig, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, F&& f) {
  return guard([&] {
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // The hold is taken before the name is read and lasts until f has built its result.
    SharedHold hold(D(self).flag);
    const std::string_view name = name_view(a[0], "name");
    return f(D(self).value, name);
  });
}

PyObject* hdict_has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.has()", {"name"}, 1};
  return dict_read_name(sig, self, args, nargs, kwnames,
                        [](const qd::HDict& d, std::string_view n) { return py_bool(d.has(n)); });
}

PyObject* hdict_missing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.missing()", {"name"}, 1};
  return dict_read_name(sig, self, args, nargs, kwnames, [](const qd::HDict& d, std::string_view n) {
    return py_bool(d.missing(n));
  });
}

PyObject* hdict_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"HDict.get()", {"name", "default"}, 1};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    SharedHold hold(D(self).flag);
    const std::string_view name = name_view(a[0], "name");
    // std::as_const selects the const get overload, so the lookup is a pure read under the shared
    // hold.
    if (const Kind* v = std::as_const(D(self).value).get(name)) return kind_to_py(*v);
    // A given default comes back as that same object, with a new reference.
    if (a[1] != nullptr) return Py_NewRef(a[1]);
    Py_RETURN_NONE;
  });
}

PyObject* hdict_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.id()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) -> PyObject* {
    if (const qk::HRef* r = d.id()) return kinds::wrap(*r);
    Py_RETURN_NONE;
  });
}

PyObject* hdict_dis(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.dis()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) -> PyObject* {
    if (auto s = d.dis()) return str_obj(*s);
    Py_RETURN_NONE;
  });
}

PyObject* hdict_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.is_empty()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) { return py_bool(d.empty()); });
}

PyObject* hdict_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.to_dict()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames, [](const qd::HDict& d) {
    // Tags keep the dict's iteration order; each value goes through kind_to_py.
    py::object out = steal(PyDict_New());
    for (const auto& [name, val] : d) {
      py::object k = new_str(name);
      py::object v = steal(kind_to_py(val));
      if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw_pending();
    }
    return out.release().ptr();
  });
}

PyObject* names_list(const qd::HDict& d, bool sorted) {
  // sorted_iter yields entries whose first must be dereferenced; the plain walk keeps the dict's
  // stored order.
  if (sorted) return list_of(d.sorted_iter(), [](const auto& e) { return str_obj(*e.first); });
  return list_of(d, [](const qd::HDict::Entry& e) { return str_obj(e.first); });
}

PyObject* hdict_sorted_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Signature sig{"HDict.sorted_keys()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) { return names_list(d, true); });
}

PyObject* hdict_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.copy()", {}, 0};
  // from_core takes its argument by value, so the new HDict owns its own copy of d.
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) { return PyHDict::from_core(d); });
}

PyObject* hdict_tag_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"HDict.tag_names()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) { return names_list(d, false); });
}

PyObject* hdict_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.keys()", {}, 0};
  // Builds the same list as tag_names.
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames,
                                   [](const qd::HDict& d) { return names_list(d, false); });
}

PyObject* hdict_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.values()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames, [](const qd::HDict& d) {
    return list_of(d, [](const qd::HDict::Entry& e) { return kind_to_py(e.second); });
  });
}

PyObject* hdict_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.items()", {}, 0};
  return read_cell_method<PyHDict>(sig, self, args, nargs, kwnames, [](const qd::HDict& d) {
    return list_of(d, [](const qd::HDict::Entry& e) {
      py::object k = new_str(e.first);
      py::object v = steal(kind_to_py(e.second));
      return PyTuple_Pack(2, k.ptr(), v.ptr());
    });
  });
}

PyObject* hdict_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.set()", {"name", "val"}, 2};
  return change_method<PyHDict, 2>(sig, self, args, nargs, kwnames,
                                   [](qd::HDict& d, PyObject** a) {
    // The name is copied and the value converted inside the exclusive hold, so d.set("x", d)
    // raises TypeError and leaves d as it was.
    std::string name = name_arg(a[0], "name");
    Kind v = py_to_kind(a[1]);
    d.set(std::move(name), std::move(v));
  });
}

PyObject* hdict_merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HDict.merge()", {"other"}, 1};
  return change_method<PyHDict, 1>(sig, self, args, nargs, kwnames,
                                   [](qd::HDict& d, PyObject** a) {
    // other must be an HDict; it is read through Reading while this dict is held exclusively.
    Reading<PyHDict> other(a[0], hdict_type(), "HDict", "other");
    d.merge(*other);
  });
}

PyObject* hdict_ref_val(PyObject* self, void*) {
  return read_cell<PyHDict>(self, [](const qd::HDict& d) -> PyObject* {
    // The id Ref's plain value string, without the Ref wrapper.
    if (const qk::HRef* r = d.id()) return str_obj(r->val);
    Py_RETURN_NONE;
  });
}

Py_ssize_t hdict_len(PyObject* self) {
  return cell_len<PyHDict>(self, [](const qd::HDict& d) { return d.size(); });
}

PyObject* hdict_getitem(PyObject* self, PyObject* key) {
  return guard([&] {
    SharedHold hold(D(self).flag);
    const std::string_view name = name_view(key, "key");
    const Kind* v = std::as_const(D(self).value).get(name);
    // A missing tag raises KeyError rather than giving None as get() does.
    if (v == nullptr) key_error(name);
    return kind_to_py(*v);
  });
}

// Always raises. The index is made into an int object only so the TypeError names it the way
// hdict_getitem names a non-str key.
PyObject* hdict_sq_item(PyObject*, Py_ssize_t i) {
  return guard([&]() -> PyObject* {
    py::object k = steal(PyLong_FromSsize_t(i));
    throw_not_instance(k.ptr(), "str", "key");
  });
}

int hdict_setitem(PyObject* self, PyObject* key, PyObject* value) {
  return guard_int([&] {
    ExclusiveHold hold(D(self).flag);
    std::string name = name_arg(key, "key");
    // A null value means deletion, as in del d["x"]; deleting an absent tag raises KeyError.
    if (value == nullptr) {
      if (!D(self).value.remove_tag(name)) key_error(name);
      return 0;
    }
    // Converted under the exclusive hold, so d["x"] = d raises TypeError and leaves d unchanged.
    Kind v = py_to_kind(value);
    D(self).value.set(std::move(name), std::move(v));
    return 0;
  });
}

int hdict_contains(PyObject* self, PyObject* key) {
  return guard_int([&] {
    SharedHold hold(D(self).flag);
    // A non-str key raises TypeError rather than giving False, so 5 in d is an error.
    const std::string_view name = name_view(key, "key");
    return D(self).value.has(name) ? 1 : 0;
  });
}

PyObject* hdict_iter(PyObject* self) {
  return read_cell<PyHDict>(self, [](const qd::HDict& d) {
    KeyIter it;
    it.names.reserve(d.size());
    // Names are copied under the shared hold, so the iterator never reads the dict again.
    for (const auto& [name, val] : d) it.names.push_back(name);
    return make_boxed(key_iter_type(), std::move(it));
  });
}

PyObject* hdict_str(PyObject* self) {
  return read_cell<PyHDict>(self, [](const qd::HDict& d) { return str_obj(qd::display(d)); });
}

PyObject* hdict_richcmp(PyObject* self, PyObject* other, int op) {
  return container_richcmp<PyHDict>(self, other, op, hdict_type(), "HDict",
                                    [](const qd::HDict& a, const qd::HDict& b) { return a == b; });
}

// from_dict is METH_STATIC: it is called on the class, and its first parameter is unused.
PyMethodDef hdict_methods[] = {
    {"from_dict", TW_FN(hdict_from_dict), kFast | METH_STATIC,
     "from_dict(d)\n--\n\nCreate an HDict from a Python dict of string keys to Haystack values."},
    {"has", TW_FN(hdict_has), kFast,
     "has($self, name)\n--\n\nReturn True if the tag is present in this dict."},
    {"missing", TW_FN(hdict_missing), kFast,
     "missing($self, name)\n--\n\nReturn True if the tag is absent from this dict."},
    {"get", TW_FN(hdict_get), kFast,
     "get($self, name, default=None)\n--\n\n"
     "Get a tag value by name, returning default (None) if missing."},
    {"id", TW_FN(hdict_id), kFast,
     "id($self)\n--\n\nReturn the 'id' Ref tag value, or None if not present."},
    {"dis", TW_FN(hdict_dis), kFast, "dis($self)\n--\n\nReturn the display string ('dis' tag), or None."},
    {"is_empty", TW_FN(hdict_is_empty), kFast, "is_empty($self)\n--\n\nReturn True if the dict has no tags."},
    {"to_dict", TW_FN(hdict_to_dict), kFast,
     "to_dict($self)\n--\n\nConvert to a Python dict with string keys."},
    {"sorted_keys", TW_FN(hdict_sorted_keys), kFast,
     "sorted_keys($self)\n--\n\nReturn tag names in sorted order."},
    {"copy", TW_FN(hdict_copy), kFast, "copy($self)\n--\n\nReturn a shallow copy of this dict."},
    {"tag_names", TW_FN(hdict_tag_names), kFast,
     "tag_names($self)\n--\n\nReturn all tag names as a list of strings."},
    {"keys", TW_FN(hdict_keys), kFast, "keys($self)\n--\n\nReturn tag names (alias for tag_names())."},
    {"values", TW_FN(hdict_values), kFast, "values($self)\n--\n\nReturn all tag values as a list."},
    {"items", TW_FN(hdict_items), kFast,
     "items($self)\n--\n\nReturn (name, value) pairs as a list of tuples."},
    {"set", TW_FN(hdict_set), kFast,
     "set($self, name, val)\n--\n\nSet a tag value. Overwrites existing value if present."},
    {"merge", TW_FN(hdict_merge), kFast,
     "merge($self, other)\n--\n\n"
     "Merge tags from another HDict into this one. Existing tags are overwritten."},
    {nullptr, nullptr, 0, nullptr}};

// ref_val has no setter, so it is read-only.
PyGetSetDef hdict_getset[] = {
    {"ref_val", hdict_ref_val, nullptr,
     "Return the ref value string of the 'id' tag, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- HCol --------------------------------------------------------------------------------

PyObject* hcol_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // name is required and meta optional. An HCol is a plain box without a flag, and its getters
    // have no setters, so Python cannot change a column after creation.
    static const Signature sig{"HCol.__new__()", {"name", "meta"}, 1};
    PyObject* a[2];
    parse_args(sig, args, kwargs, a);
    std::string name = arg_str(a[0], "name");
    qd::HDict meta = opt_meta(a[1]);
    return make_boxed(tp, qd::HCol(std::move(name), std::move(meta)));
  });
}

PyObject* hcol_name(PyObject* self, void*) {
  return guard([&] { return str_obj(value_of<qd::HCol>(self).name); });
}
PyObject* hcol_meta(PyObject* self, void*) {
  // Each access returns a new HDict holding a copy of the meta, so changing it does not change the
  // column.
  return guard([&] { return PyHDict::from_core(value_of<qd::HCol>(self).meta); });
}
PyObject* hcol_str(PyObject* self) {
  return guard([&] { return str_obj(value_of<qd::HCol>(self).name); });
}
PyObject* hcol_repr(PyObject* self) {
  // Only the name is shown, in quotes: a column named siteRef gives HCol('siteRef').
  return guard([&] { return str_obj(fmt::format("HCol('{}')", value_of<qd::HCol>(self).name)); });
}

PyGetSetDef hcol_getset[] = {
    {"name", hcol_name, nullptr, nullptr, nullptr},
    {"meta", hcol_meta, nullptr, "Column metadata as an HDict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- HGrid -------------------------------------------------------------------------------

PyObject* hgrid_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"HGrid.__new__()", {}, 0};
    parse_args(sig, args, kwargs, nullptr);
    return make_cell<PyHGrid>(tp, qd::HGrid());
  });
}

PyObject* hgrid_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"HGrid.from_parts()", {"meta", "cols", "rows"}, 3};
    PyObject* a[3];
    parse_args(sig, args, nargs, kwnames, a);
    qd::HDict meta = PyHDict::to_core(a[0], "meta");
    std::vector<qd::HCol> cols;
    for (const auto& c : arg_sequence(a[1], "cols")) {
      // Each column must be an HCol and is copied out of its box. Rows go through to_core, so each
      // must be an HDict.
      if (!is_instance(c.ptr(), hcol_type())) throw_not_instance(c.ptr(), "HCol", "cols");
      cols.push_back(value_of<qd::HCol>(c.ptr()));
    }
    std::vector<qd::HDict> rows;
    for (const auto& r : arg_sequence(a[2], "rows")) rows.push_back(PyHDict::to_core(r.ptr(), "rows"));
    return PyHGrid::from_core(qd::HGrid(std::move(meta), std::move(cols), std::move(rows)));
  });
}

PyObject* hgrid_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.rows()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames, [](const qd::HGrid& g) {
    // Each copy counts one more holder of its row's tags: that count is
    // fetched a few rows ahead.
    const size_t n = g.rows.size();
    // The list is made at full length, and each slot is filled in order by PyList_SET_ITEM.
    py::object out = steal(PyList_New(checked_len(n)));
    for (size_t i = 0; i < n; ++i) {
      if (i + kFar < n) __builtin_prefetch(&g.rows[i + kFar].iter(), 1);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyHDict::from_core(g.rows[i]));
    }
    return out.release().ptr();
  });
}

PyObject* hgrid_cols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.cols()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames, [](const qd::HGrid& g) {
    return list_of(g.cols,
                   [](const qd::HCol& c) { return make_boxed(hcol_type(), qd::HCol(c)); });
  });
}

PyObject* hgrid_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.meta()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames,
                                   [](const qd::HGrid& g) { return PyHDict::from_core(g.meta); });
}

PyObject* hgrid_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.is_empty()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames,
                                   [](const qd::HGrid& g) { return py_bool(g.rows.empty()); });
}

PyObject* hgrid_is_err(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.is_err()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames,
                                   [](const qd::HGrid& g) { return py_bool(g.is_err()); });
}

PyObject* hgrid_col(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"HGrid.col()", {"name"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    SharedHold hold(G(self).flag);
    const std::string_view name = name_view(a[0], "name");
    // A found column comes back as a copy in a new box; no match gives None.
    if (const qd::HCol* c = G(self).value.col(name)) return make_boxed(hcol_type(), qd::HCol(*c));
    Py_RETURN_NONE;
  });
}

PyObject* hgrid_col_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"HGrid.col_names()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames, [](const qd::HGrid& g) {
    return list_of(g.cols, [](const qd::HCol& c) { return str_obj(c.name); });
  });
}

PyObject* hgrid_num_cols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.num_cols()", {}, 0};
  return read_cell_method<PyHGrid>(sig, self, args, nargs, kwnames,
                                   [](const qd::HGrid& g) {
                                     return check(PyLong_FromSize_t(g.cols.size()));
                                   });
}

PyObject* hgrid_add_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.add_row()", {"row"}, 1};
  return change_method<PyHGrid, 1>(sig, self, args, nargs, kwnames,
                                   [](qd::HGrid& g, PyObject** a) {
    // The row must be an HDict and is copied by to_core. It is appended at the end, which is what
    // RowIter relies on.
    qd::HDict row = PyHDict::to_core(a[0], "row");
    g.rows.push_back(std::move(row));
  });
}

PyObject* hgrid_set_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.set_meta()", {"meta"}, 1};
  return change_method<PyHGrid, 1>(sig, self, args, nargs, kwnames,
                                   [](qd::HGrid& g, PyObject** a) {
    // Replaces the whole grid meta with a copy of the argument.
    g.meta = PyHDict::to_core(a[0], "meta");
  });
}

PyObject* hgrid_add_col(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HGrid.add_col()", {"name", "meta"}, 1};
  return change_method<PyHGrid, 2>(sig, self, args, nargs, kwnames,
                                   [](qd::HGrid& g, PyObject** a) {
    std::string name = name_arg(a[0], "name");
    qd::HDict meta = opt_meta(a[1]);
    // Columns are appended in call order, and col_names and cols report them in that order.
    g.cols.emplace_back(std::move(name), std::move(meta));
  });
}

Py_ssize_t hgrid_len(PyObject* self) {
  return cell_len<PyHGrid>(self, [](const qd::HGrid& g) { return g.rows.size(); });
}

PyObject* grid_row_at(PyObject* self, int64_t i) {
  SharedHold hold(G(self).flag);
  const auto& rows = G(self).value.rows;
  // Same negative index rule as lists: -1 is the last row.
  const size_t at = resolve_index(i, rows.size(), "grid row index out of range");
  // The row comes back as a copy in a new HDict.
  return PyHDict::from_core(rows[at]);
}

PyObject* hgrid_getitem(PyObject* self, PyObject* key) {
  return guard([&] { return grid_row_at(self, arg_i64(key, "index")); });
}

PyObject* hgrid_sq_item(PyObject* self, Py_ssize_t i) {
  return guard([&] { return grid_row_at(self, i); });
}

PyObject* hgrid_iter(PyObject* self) {
  return read_cell<PyHGrid>(self, [&](const qd::HGrid& g) {
    // The borrowed self becomes an owned reference, and end is set to the current row count.
    return make_boxed(row_iter_type(),
                      RowIter{py::reinterpret_borrow<py::object>(self), g.rows.size(), 0});
  });
}

PyObject* hgrid_str(PyObject* self) {
  return read_cell<PyHGrid>(self, [](const qd::HGrid& g) { return str_obj(qd::display(g)); });
}

PyObject* hgrid_richcmp(PyObject* self, PyObject* other, int op) {
  return container_richcmp<PyHGrid>(
      self, other, op, hgrid_type(), "HGrid", [](const qd::HGrid& a, const qd::HGrid& b) {
        // Grids are equal only when meta, columns and rows all are, tested in that order and
        // stopping at the first difference.
        return a.meta == b.meta && a.cols == b.cols && a.rows == b.rows;
      });
}

PyMethodDef hgrid_methods[] = {
    {"from_parts", TW_FN(hgrid_from_parts), kFast | METH_STATIC,
     "from_parts(meta, cols, rows)\n--\n\nConstruct a grid from meta, columns, and rows."},
    {"rows", TW_FN(hgrid_rows), kFast, "rows($self)\n--\n\nReturn all rows as a list of HDict."},
    {"cols", TW_FN(hgrid_cols), kFast, "cols($self)\n--\n\nReturn all columns as a list of HCol."},
    {"meta", TW_FN(hgrid_meta), kFast, "meta($self)\n--\n\nReturn the grid metadata as an HDict."},
    {"is_empty", TW_FN(hgrid_is_empty), kFast, "is_empty($self)\n--\n\nReturn True if the grid has no rows."},
    {"is_err", TW_FN(hgrid_is_err), kFast, "is_err($self)\n--\n\nReturn True if this is an error grid."},
    {"col", TW_FN(hgrid_col), kFast,
     "col($self, name)\n--\n\nLook up a column by name. Returns HCol or None."},
    {"col_names", TW_FN(hgrid_col_names), kFast,
     "col_names($self)\n--\n\nReturn column names as a list of strings."},
    {"num_cols", TW_FN(hgrid_num_cols), kFast, "num_cols($self)\n--\n\nReturn the number of columns."},
    {"add_row", TW_FN(hgrid_add_row), kFast, "add_row($self, row)\n--\n\nAdd a row (HDict) to the grid."},
    {"set_meta", TW_FN(hgrid_set_meta), kFast, "set_meta($self, meta)\n--\n\nSet the grid metadata."},
    {"add_col", TW_FN(hgrid_add_col), kFast,
     "add_col($self, name, meta=None)\n--\n\nAdd a column to the grid."},
    {nullptr, nullptr, 0, nullptr}};

// ---- HList --------------------------------------------------------------------------------

PyObject* hlist_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"HList.__new__()", {"items"}, 0};
    PyObject* a[1];
    parse_args(sig, args, kwargs, a);
    qk::List items;
    if (a[0] != nullptr && a[0] != Py_None) {
      // Each item is converted on its own, and the first failure aborts the whole construction.
      for (const auto& item : arg_sequence(a[0], "items")) items.push_back(py_to_kind(item.ptr()));
    }
    return make_cell<PyHList>(tp, std::move(items));
  });
}

PyObject* hlist_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HList.push()", {"val"}, 1};
  return change_method<PyHList, 1>(sig, self, args, nargs, kwnames,
                                   [](qk::List& items, PyObject** a) {
    Kind v = py_to_kind(a[0]);
    items.push_back(std::move(v));
  });
}

PyObject* hlist_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HList.extend()", {"other"}, 1};
  return change_method<PyHList, 1>(sig, self, args, nargs, kwnames,
                                   [](qk::List& items, PyObject** a) {
    Reading<PyHList> other(a[0], hlist_type(), "HList", "other");
    // Copies other's items onto the end of this list.
    items.insert(items.end(), other->begin(), other->end());
  });
}

PyObject* hlist_clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HList.clear()", {}, 0};
  return change_method<PyHList, 0>(sig, self, args, nargs, kwnames,
                                   [](qk::List& items, PyObject**) {
    // Swapping into a local empties items at once. The old items are destroyed when old leaves
    // scope, still inside the body and so under the hold.
    qk::List old;
    old.swap(items);
  });
}

PyObject* hlist_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"HList.is_empty()", {}, 0};
  return read_cell_method<PyHList>(sig, self, args, nargs, kwnames,
                                   [](const qk::List& l) { return py_bool(l.empty()); });
}

PyObject* hlist_len_prop(PyObject* self, void*) {
  // Gives the same count as len(lst).
  return read_cell<PyHList>(self,
                            [](const qk::List& l) { return check(PyLong_FromSize_t(l.size())); });
}

Py_ssize_t hlist_len(PyObject* self) {
  return cell_len<PyHList>(self, [](const qk::List& l) { return l.size(); });
}

constexpr const char* kListRange = "list index out of range";

PyObject* list_item_at(PyObject* self, int64_t i) {
  SharedHold hold(L(self).flag);
  const auto& items = L(self).value;
  // A bad index raises before any item is converted.
  return kind_to_py(items[resolve_index(i, items.size(), kListRange)]);
}

PyObject* hlist_getitem(PyObject* self, PyObject* key) {
  return guard([&] { return list_item_at(self, arg_i64(key, "index")); });
}

PyObject* hlist_sq_item(PyObject* self, Py_ssize_t i) {
  return guard([&] { return list_item_at(self, i); });
}

int list_assign_at(PyObject* self, int64_t i, PyObject* value) {
  ExclusiveHold hold(L(self).flag);
  auto& items = L(self).value;
  const size_t at = resolve_index(i, items.size(), kListRange);
  // A null value means del lst[i]; the items after it move down one place.
  if (value == nullptr) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
    return 0;
  }
  // The index is resolved before converting, so a failed conversion leaves the list unchanged;
  // lst[0] = lst fails under the hold.
  Kind v = py_to_kind(value);
  items[at] = std::move(v);
  return 0;
}

int hlist_setitem(PyObject* self, PyObject* key, PyObject* value) {
  return guard_int([&] { return list_assign_at(self, arg_i64(key, "index"), value); });
}

int hlist_sq_ass_item(PyObject* self, Py_ssize_t i, PyObject* value) {
  return guard_int([&] { return list_assign_at(self, i, value); });
}

PyObject* hlist_iter(PyObject* self) {
  return read_cell<PyHList>(self, [](const qk::List& l) {
    // ListIter takes a copy of the whole list here.
    return make_boxed(list_iter_type(), ListIter{l, 0});
  });
}

PyObject* hlist_str(PyObject* self) {
  return read_cell<PyHList>(self, [](const qk::List& l) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : l) {
      if (!first) out += ", ";
      first = false;
      // Items are joined by ", " between brackets, each in its display form, so three items give
      // [a, b, c].
      qk::display_to(out, item);
    }
    out += "]";
    return str_obj(out);
  });
}

PyObject* hlist_richcmp(PyObject* self, PyObject* other, int op) {
  return container_richcmp<PyHList>(self, other, op, hlist_type(), "HList",
                                    [](const qk::List& a, const qk::List& b) { return a == b; });
}

PyMethodDef hlist_methods[] = {
    {"push", TW_FN(hlist_push), kFast, "push($self, val)\n--\n\nAppend a single value to the list."},
    {"extend", TW_FN(hlist_extend), kFast,
     "extend($self, other)\n--\n\nExtend this list with items from another HList."},
    {"clear", TW_FN(hlist_clear), kFast, "clear($self)\n--\n\nRemove all items from the list."},
    {"is_empty", TW_FN(hlist_is_empty), kFast, "is_empty($self)\n--\n\nReturn True if the list is empty."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef hlist_getset[] = {
    {"len", hlist_len_prop, nullptr, "Number of items in the list.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// ---- wrapping functions and type objects ------------------------------------------------------

PyObject* PyHDict::from_core(qd::HDict d) { return make_cell<PyHDict>(hdict_type(), std::move(d)); }

qd::HDict PyHDict::to_core(PyObject* obj, const char* arg) {
  // The value is copied out while Reading is in scope, so the caller owns the result.
  Reading<PyHDict> r(obj, hdict_type(), "HDict", arg);
  return *r;
}

PyObject* PyHGrid::from_core(qd::HGrid g) { return make_cell<PyHGrid>(hgrid_type(), std::move(g)); }

qd::HGrid PyHGrid::to_core(PyObject* obj, const char* arg) {
  Reading<PyHGrid> r(obj, hgrid_type(), "HGrid", arg);
  return *r;
}

PyObject* PyHList::from_core(qk::List items) {
  // items is taken by value and moved into the new cell.
  return make_cell<PyHList>(hlist_type(), std::move(items));
}

std::optional<qd::HDict> try_copy_dict(PyObject* obj) {
  // py_to_kind copies containers through these three functions; each gives nothing when obj is of
  // another type or its flag refuses sharing.
  return try_copy<PyHDict>(obj, hdict_type());
}
std::optional<qd::HGrid> try_copy_grid(PyObject* obj) {
  return try_copy<PyHGrid>(obj, hgrid_type());
}
std::optional<qk::List> try_copy_list(PyObject* obj) {
  return try_copy<PyHList>(obj, hlist_type());
}

PyTypeObject* hdict_type() {
  static PyTypeObject* t = nullptr;
  // Built on the first call and cached. Repr and str both give the display form. Both mapping and
  // sequence slots are set, so d[k] reaches hdict_getitem while sequence-protocol access reaches
  // hdict_sq_item.
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, hdict_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyHDict>),
        TW_SLOT(Py_tp_str, hdict_str),
        TW_SLOT(Py_tp_repr, hdict_str),
        TW_SLOT(Py_tp_richcompare, hdict_richcmp),
        TW_SLOT(Py_tp_iter, hdict_iter),
        TW_SLOT(Py_mp_length, hdict_len),
        TW_SLOT(Py_mp_subscript, hdict_getitem),
        TW_SLOT(Py_mp_ass_subscript, hdict_setitem),
        TW_SLOT(Py_sq_length, hdict_len),
        TW_SLOT(Py_sq_item, hdict_sq_item),
        TW_SLOT(Py_sq_contains, hdict_contains),
        TW_SLOT(Py_tp_methods, hdict_methods),
        TW_SLOT(Py_tp_getset, hdict_getset),
        {Py_tp_doc, const_cast<char*>("HDict(tags=None)\n--\n\n"
                                      "Haystack Dict \u2014 a collection of name/value tag pairs.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.HDict", sizeof(PyHDict), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* hgrid_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // No assignment slots: a grid cannot be changed by subscript, only through add_row, add_col
    // and set_meta.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, hgrid_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyHGrid>),
        TW_SLOT(Py_tp_str, hgrid_str),
        TW_SLOT(Py_tp_repr, hgrid_str),
        TW_SLOT(Py_tp_richcompare, hgrid_richcmp),
        TW_SLOT(Py_tp_iter, hgrid_iter),
        TW_SLOT(Py_mp_length, hgrid_len),
        TW_SLOT(Py_mp_subscript, hgrid_getitem),
        TW_SLOT(Py_sq_length, hgrid_len),
        TW_SLOT(Py_sq_item, hgrid_sq_item),
        TW_SLOT(Py_tp_methods, hgrid_methods),
        {Py_tp_doc, const_cast<char*>("HGrid()\n--\n\n"
                                      "Haystack Grid \u2014 a two-dimensional table of tagged data.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.HGrid", sizeof(PyHGrid), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* hlist_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // Both assignment slots are set, so lst[i] = v and del lst[i] reach list_assign_at whichever
    // protocol Python uses.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, hlist_new),
        TW_SLOT(Py_tp_dealloc, cell_dealloc<PyHList>),
        TW_SLOT(Py_tp_str, hlist_str),
        TW_SLOT(Py_tp_repr, hlist_str),
        TW_SLOT(Py_tp_richcompare, hlist_richcmp),
        TW_SLOT(Py_tp_iter, hlist_iter),
        TW_SLOT(Py_mp_length, hlist_len),
        TW_SLOT(Py_mp_subscript, hlist_getitem),
        TW_SLOT(Py_mp_ass_subscript, hlist_setitem),
        TW_SLOT(Py_sq_length, hlist_len),
        TW_SLOT(Py_sq_item, hlist_sq_item),
        TW_SLOT(Py_sq_ass_item, hlist_sq_ass_item),
        TW_SLOT(Py_tp_methods, hlist_methods),
        TW_SLOT(Py_tp_getset, hlist_getset),
        {Py_tp_doc,
         const_cast<char*>("HList(items=None)\n--\n\n"
                           "Haystack List \u2014 an ordered collection of Haystack values.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.HList", sizeof(PyHList), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* hcol_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // boxed_dealloc rather than cell_dealloc, since an HCol is a plain box without a flag.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, hcol_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qd::HCol>),
        TW_SLOT(Py_tp_str, hcol_str),
        TW_SLOT(Py_tp_repr, hcol_repr),
        TW_SLOT(Py_tp_getset, hcol_getset),
        {Py_tp_doc, const_cast<char*>("HCol(name, meta=None)\n--\n\n"
                                      "Haystack Column definition with name and optional "
                                      "metadata dict.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.HCol", sizeof(PyHCol), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

}  // namespace tarnwick::data
