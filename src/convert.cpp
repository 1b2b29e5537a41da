/*
 * Converts between Python objects and Haystack Kind values in both directions. py_to_kind tries a
 * fixed order of tests: None and bool, the module's wrapper types, str, and date and time objects.
 * It then tries the three container wrappers and finally reads the object as a float. Containers
 * are copied out only when their wrapper permits sharing, and the copy is checked against a
 * nesting limit. kind_to_py dispatches on the variant through the ToPy visitor. The datetime C API
 * is imported lazily before either direction touches a date or time.
 */
#include "convert.hpp"

#include <fmt/format.h>

#include <datetime.h>

#include "data.hpp"
#include "kinds.hpp"

namespace tarnwick::convert {

namespace qk = quillet::kinds;

namespace {

// PyDateTimeAPI is a per-translation-unit static from datetime.h, so this file imports the capsule
// itself, once, on first need. If the import fails the pointer stays null and the pending Python
// error is rethrown.
void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw_pending();
  }
}

// An integer attribute of a date or time object; errors pass unchanged.
int64_t int_attr(PyObject* obj, const char* name, int64_t lo, int64_t hi) {
  py::object v = steal(PyObject_GetAttrString(obj, name));
  long n = PyLong_AsLong(v.ptr());
  // PyLong_AsLong returns -1 both for a real -1 and on failure, so only a set error marks failure.
  // A non-int attribute fails here with Python's own TypeError.
  if (n == -1 && PyErr_Occurred()) throw_pending();
  if (n < lo || n > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return n;
}

// Values nest at most as deep as the readers read them back (lists, dicts
// and grids inside one another).
constexpr size_t kMaxNesting = 100;

// Whether `v` holds lists, dicts or grids more than `room` levels deep; the
// walk goes no deeper than that.
bool deeper_than(const qk::Kind& v, size_t room) {
  auto dict_deeper = [&](const quillet::data::HDict& d, size_t r) {
    for (const auto& [name, x] : d)
      if (deeper_than(x, r)) return true;
    return false;
  };
  // room counts the levels still allowed: a list or dict met with room 0 is one level too many.
  // With room 100, 100 nested lists pass and 101 fail. A grid's meta, column metas and rows use no
  // level of their own: their values are checked one level below the grid. Scalars never count.
  switch (v.tag()) {
    case qk::Tag::List:
      if (room == 0) return true;
      for (const auto& x : *v.list())
        if (deeper_than(x, room - 1)) return true;
      return false;
    case qk::Tag::Dict:
      return room == 0 || dict_deeper(*v.dict(), room - 1);
    case qk::Tag::Grid: {
      if (room == 0) return true;
      const auto& g = *v.grid();
      if (dict_deeper(g.meta, room - 1)) return true;
      for (const auto& c : g.cols)
        if (dict_deeper(c.meta, room - 1)) return true;
      for (const auto& r : g.rows)
        if (dict_deeper(r, room - 1)) return true;
      return false;
    }
    default:
      return false;
  }
}

qk::Kind bounded(qk::Kind v) {
  if (deeper_than(v, kMaxNesting))
    raise(PyExc_ValueError,
          fmt::format("value nested more than {} levels deep (lists, dicts and grids)", kMaxNesting));
  return v;
}

[[noreturn]] void cannot_convert(PyObject* obj) {
  raise(PyExc_TypeError,
        fmt::format("Cannot convert Python type '{}' to Haystack Kind", type_name(obj)));
}

}  // namespace

// Order matters here. bool is tested before the float fallback, which would otherwise turn True
// into 1.0. A failed str falls through every later test to that fallback's TypeError.
qk::Kind py_to_kind(PyObject* obj) {
  if (obj == Py_None) return qk::Kind(qk::Null{});
  if (PyBool_Check(obj)) return qk::Kind(obj == Py_True);
  if (is_instance(obj, kinds::marker_type())) return qk::Kind(qk::Marker{});
  if (is_instance(obj, kinds::na_type())) return qk::Kind(qk::NA{});
  if (is_instance(obj, kinds::remove_type())) return qk::Kind(qk::Remove{});
  if (is_instance(obj, kinds::number_type())) return qk::Kind(value_of<qk::Number>(obj));
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return qk::Kind(std::string(p, static_cast<size_t>(n)));
    }
    PyErr_Clear();  // a lone surrogate: no text form; falls through to the end
  }
  if (is_instance(obj, kinds::ref_type())) return qk::Kind(value_of<qk::HRef>(obj));
  if (is_instance(obj, kinds::uri_type())) return qk::Kind(value_of<qk::Uri>(obj));
  if (is_instance(obj, kinds::symbol_type())) return qk::Kind(value_of<qk::Symbol>(obj));
  if (is_instance(obj, kinds::coord_type())) return qk::Kind(value_of<qk::Coord>(obj));
  if (is_instance(obj, kinds::xstr_type())) return qk::Kind(value_of<qk::XStr>(obj));
  if (is_instance(obj, kinds::hdatetime_type())) return qk::Kind(value_of<qk::HDateTime>(obj));

  ensure_datetime_api();
  // Tested before PyDate_Check because every datetime also passes that check.
  if (PyDateTime_Check(obj)) {
    raise(PyExc_TypeError, "Use HDateTime for datetime values, not Python datetime directly");
  }
  if (PyDate_Check(obj)) {
    const int64_t y = int_attr(obj, "year", INT32_MIN, INT32_MAX);
    // Month and day are range-checked here only to fit the call; from_ymd decides validity, and a
    // date it rejects becomes ValueError.
    const int64_t m = int_attr(obj, "month", 0, UINT32_MAX);
    const int64_t d = int_attr(obj, "day", 0, UINT32_MAX);
    auto date = qk::Date::from_ymd(y, m, d);
    if (!date) raise(PyExc_ValueError, "invalid date");
    return qk::Kind(*date);
  }
  if (PyTime_Check(obj)) {
    const int64_t h = int_attr(obj, "hour", 0, UINT32_MAX);
    const int64_t mi = int_attr(obj, "minute", 0, UINT32_MAX);
    const int64_t s = int_attr(obj, "second", 0, UINT32_MAX);
    const int64_t us = int_attr(obj, "microsecond", 0, UINT32_MAX);
    // For example, 999999 microseconds gives 999,999,000 nanoseconds, which fits. Anything above
    // 4,294,967 microseconds does not, and leaves t empty.
    const uint64_t ns = static_cast<uint64_t>(us) * 1000;
    // The nanoseconds are a 32-bit quantity: an overflow makes the time invalid.
    std::optional<qk::Time> t;
    if (ns <= UINT32_MAX) t = qk::Time::from_hms_nano(h, mi, s, static_cast<int64_t>(ns));
    if (!t) raise(PyExc_ValueError, "invalid time");
    return qk::Kind(*t);
  }
  // A container counts only when try_copy hands back a copy. A wrapper held by a changing call
  // yields nothing and ends at the float fallback's TypeError, as in d.set("x", d).
  if (auto d = data::try_copy_dict(obj)) return bounded(qk::Kind(std::move(*d)));
  if (auto g = data::try_copy_grid(obj)) return bounded(qk::Kind(std::move(*g)));
  if (auto l = data::try_copy_list(obj)) return bounded(qk::Kind(std::move(*l)));

  // Any other object is accepted if Python can read it as a float, such as an int. Otherwise the
  // failure becomes a TypeError naming its type.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    cannot_convert(obj);
  }
  return qk::Kind(qk::Number(v));
}

namespace {

// One overload per alternative of the Kind variant, as std::visit requires; each returns a new
// reference.
struct ToPy {
  PyObject* operator()(const qk::Null&) const { Py_RETURN_NONE; }
  PyObject* operator()(const qk::Marker&) const { return kinds::new_marker(); }
  PyObject* operator()(const qk::NA&) const { return kinds::new_na(); }
  PyObject* operator()(const qk::Remove&) const { return kinds::new_remove(); }
  PyObject* operator()(bool b) const { return py_bool(b); }
  PyObject* operator()(const qk::Number& n) const { return kinds::wrap(n); }
  PyObject* operator()(const std::string& s) const { return new_str(s).release().ptr(); }
  PyObject* operator()(const qk::HRef& r) const { return kinds::wrap(r); }
  PyObject* operator()(const qk::Uri& u) const { return kinds::wrap(u); }
  PyObject* operator()(const qk::Symbol& s) const { return kinds::wrap(s); }
  PyObject* operator()(const qk::Date& d) const {
    ensure_datetime_api();
    // Python dates hold only years 1 to 9999, so this call can fail for dates the core type
    // accepts.
    return check(PyDate_FromDate(d.year, d.month, d.day));
  }
  PyObject* operator()(const qk::Time& t) const {
    ensure_datetime_api();
    // Splits the seconds of the day: 3725 gives hour 1, minute 62 % 60 = 2 and second 5.
    // Nanoseconds are truncated to whole microseconds.
    return check(PyTime_FromTime(static_cast<int>(t.secs / 3600), static_cast<int>(t.secs / 60 % 60),
                                 static_cast<int>(t.secs % 60), static_cast<int>(t.nanos / 1000)));
  }
  PyObject* operator()(const qk::HDateTime& dt) const { return kinds::wrap(dt); }
  PyObject* operator()(const qk::Coord& c) const { return kinds::wrap(c); }
  PyObject* operator()(const qk::XStr& x) const { return kinds::wrap(x); }
  PyObject* operator()(const qk::List& l) const { return data::PyHList::from_core(l); }
  PyObject* operator()(const qk::Box<quillet::data::HDict>& d) const {
    return data::PyHDict::from_core(*d);
  }
  PyObject* operator()(const qk::Box<quillet::data::HGrid>& g) const {
    return data::PyHGrid::from_core(*g);
  }
};

}  // namespace

PyObject* kind_to_py(const qk::Kind& value) { return std::visit(ToPy{}, value.variant()); }

}  // namespace tarnwick::convert
