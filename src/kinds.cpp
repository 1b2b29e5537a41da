/*
 * Exposes the Haystack scalar kinds to Python as extension types: the three argument-less kinds
 * Marker, NA and Remove, plus Number, Ref, Uri, Symbol, XStr, Coord and HDateTime. Each type
 * getter builds its PyTypeObject on first call from static slot tables through make_type and
 * caches it in a function-local static. Constructors check their arguments against a Signature
 * with parse_args, then box a core value with make_boxed. The new_* and wrap functions at the end
 * box a fresh copy of a core value into the cached type. Hash and rich-compare slots feed a
 * KeyedHash with the fields that equality looks at, and return NotImplemented for an operand of
 * another type.
 */
#include "kinds.hpp"

#include <fmt/format.h>
#include <quillet/util/civil.hpp>
#include <quillet/util/float_text.hpp>

#include <datetime.h>

#include <cmath>

namespace tarnwick::kinds {

namespace {

// Ordering results for classes whose orderings are always False.
PyObject* eq_only(bool eq, int op) {
  // For equality and inequality the result is the flag. Every ordering operator answers False
  // instead of NotImplemented, so `a < b` between two such values gives False rather than raising
  // TypeError.
  switch (op) {
    case Py_EQ: return py_bool(eq);
    case Py_NE: return py_bool(!eq);
    default: return py_bool(false);
  }
}

// Hash and comparison by the `val` text alone (Ref, Uri, Symbol).
template <class T>
struct ByVal {
  // Only `val` is hashed, which matches richcmp comparing only `val`. So Ref("a", "x") and
  // Ref("a", "y") compare equal and hash alike even though their `dis` differs.
  static Py_hash_t hash(PyObject* self) {
    return guard_or<Py_hash_t>(-1, [&] {
      KeyedHash h;
      h.text(value_of<T>(self).val);
      return h.finish();
    });
  }
  static PyObject* richcmp(PyObject* self, PyObject* other, int op) {
    // This is an exact type test, so subclasses and other kinds get NotImplemented. For `==`,
    // Python then tries the reflected operation and falls back to identity.
    if (!Py_IS_TYPE(other, Py_TYPE(self))) return not_implemented();
    return eq_only(value_of<T>(self).val == value_of<T>(other).val, op);
  }
};

// ---- Marker, NA, Remove --------------------------------------------------------

template <int Which>
struct Singleton {
  // Each table is indexed by Which: 0 is Marker, 1 is NA and 2 is Remove. This order must match
  // the names and docs arrays in type() and the marker_type, na_type and remove_type getters
  // below.
  static constexpr const char* kCtor[] = {"Marker.__new__()", "NA.__new__()", "Remove.__new__()"};
  static constexpr const char* kStr[] = {"\u2713", "NA", "remove"};
  static constexpr const char* kRepr[] = {"Marker()", "NA()", "Remove()"};

  static PyTypeObject* type();

  static PyObject* tp_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guard([&] {
      // The signature has no parameters and none required, so parse_args is given no output array.
      static const Signature sig{kCtor[Which], {}, 0};
      parse_args(sig, args, kwargs, nullptr);
      // Each call boxes a new Empty, so Marker() and Marker() are distinct objects that still
      // compare equal, because richcmp compares by type alone.
      return make_boxed(tp, Empty{});
    });
  }
  static PyObject* str(PyObject*) { return guard([] { return str_obj(kStr[Which]); }); }
  static PyObject* repr(PyObject*) { return guard([] { return str_obj(kRepr[Which]); }); }
  // The hash is the constant Which index: 0, 1 or 2. It is the same for every instance of a type,
  // which is consistent with equality by type. None of these values is -1, the error return.
  static Py_hash_t hash(PyObject*) { return Which; }
  // Only Marker is truthy; NA and Remove are falsy.
  static int nb_bool(PyObject*) { return Which == 0 ? 1 : 0; }
  // Any other operand gets an answer too: == False, != True, orderings False.
  static PyObject* richcmp(PyObject* self, PyObject* other, int op) {
    // Marker() == NA() is False because the types differ. A non-kind operand such as 1 also gets
    // False from ==, not NotImplemented.
    const bool same = Py_IS_TYPE(other, Py_TYPE(self));
    return eq_only(same, op);
  }
};

constexpr const char* kMarkerDoc =
    "Marker()\n--\n\nHaystack Marker tag value. Represents presence of a tag with no value.";
constexpr const char* kNADoc =
    "NA()\n--\n\nHaystack NA (not available) value. Indicates missing or unavailable data.";
constexpr const char* kRemoveDoc =
    "Remove()\n--\n\nHaystack Remove marker. Used in diffs to indicate tag removal.";

template <int Which>
PyTypeObject* Singleton<Which>::type() {
  // The type is built on first call and cached per instantiation, so later calls return the same
  // type object. If make_type yields null, t stays null and the next call tries again.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    using S = Singleton<Which>;
    static const char* names[] = {"builtins.Marker", "builtins.NA", "builtins.Remove"};
    static const char* docs[] = {kMarkerDoc, kNADoc, kRemoveDoc};
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&S::tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<Empty>)},
        {Py_tp_str, reinterpret_cast<void*>(&S::str)},
        {Py_tp_repr, reinterpret_cast<void*>(&S::repr)},
        {Py_tp_hash, reinterpret_cast<void*>(&S::hash)},
        {Py_nb_bool, reinterpret_cast<void*>(&S::nb_bool)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&S::richcmp)},
        {Py_tp_doc, const_cast<char*>(docs[Which])},
        {0, nullptr}};
    // The instance size is sizeof(PyMarker) for all three instantiations, each of which boxes only
    // Empty.
    static PyType_Spec spec{names[Which], sizeof(PyMarker), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

// ---- Number ----------------------------------------------------------------------

PyObject* number_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // `val` is required; `unit` may be omitted because only the first of the two parameters is
    // counted as required.
    static const Signature sig{"Number.__new__()", {"val", "unit"}, 1};
    PyObject* a[2];
    parse_args(sig, args, kwargs, a);
    double val = arg_f64(a[0], "val");
    auto unit = arg_opt_str(a[1], "unit");
    return make_boxed(tp, qk::Number(val, std::move(unit)));
  });
}

PyObject* number_val(PyObject* self, void*) {
  // There is no guard here: PyFloat_FromDouble reports its own failure by returning null.
  return PyFloat_FromDouble(value_of<qk::Number>(self).val);
}

PyObject* number_unit(PyObject* self, void*) {
  return guard([&] { return opt_str_obj(value_of<qk::Number>(self).unit); });
}

PyObject* number_str(PyObject* self) {
  return guard([&] { return str_obj(qk::display(value_of<qk::Number>(self))); });
}

PyObject* number_repr(PyObject* self) {
  return guard([&] {
    const auto& n = value_of<qk::Number>(self);
    // The unit is shown only when present. For example, Number(72.5, "°F") reprs as Number(72.5,
    // '°F') and Number(100) as Number(100), with plain_float formatting the value.
    if (n.unit) return str_obj(fmt::format("Number({}, '{}')", plain_float(n.val), *n.unit));
    return str_obj(fmt::format("Number({})", plain_float(n.val)));
  });
}

Py_hash_t number_hash(PyObject* self) {
  return guard_or<Py_hash_t>(-1, [&] {
    const auto& n = value_of<qk::Number>(self);
    KeyedHash h;
    // 0.0 and -0.0 compare equal, so they must hash alike.
    h.f64(n.val == 0.0 ? 0.0 : n.val);
    // The optional unit is hashed as well, so the same value with and without a unit hashes
    // differently, in line with equality.
    h.opt_text(n.unit);
    return h.finish();
  });
}

PyObject* number_int(PyObject* self) {
  return guard([&] {
    const double v = value_of<qk::Number>(self).val;
    constexpr double k2p63 = 9223372036854775808.0;
    // This rejects NaN, infinities and magnitudes above 2^63. Exactly ±2^63 still passes the
    // check.
    if (!std::isfinite(v) || std::fabs(v) > k2p63) {
      raise(PyExc_OverflowError, "Number value out of range for integer conversion");
    }
    // Exactly 2^63 cannot be held in int64_t, so it is clamped to INT64_MAX, while -2^63 converts
    // exactly to INT64_MIN. Every other value truncates toward zero: 3.9 gives 3 and -3.9 gives
    // -3.
    const int64_t i = v >= k2p63 ? INT64_MAX : static_cast<int64_t>(v);
    return check(PyLong_FromLongLong(i));
  });
}

PyObject* number_float(PyObject* self) {
  return PyFloat_FromDouble(value_of<qk::Number>(self).val);
}

PyObject* number_richcmp(PyObject* self, PyObject* other, int op) {
  if (!Py_IS_TYPE(other, Py_TYPE(self))) return not_implemented();
  const auto& a = value_of<qk::Number>(self);
  const auto& b = value_of<qk::Number>(other);
  // Units are compared as optionals. Any ordering between different units, or between a unit and
  // no unit, is False for all four operators instead of raising. Comparisons involving NaN are
  // also False.
  const bool same_unit = a.unit == b.unit;
  switch (op) {
    case Py_EQ: return py_bool(a == b);
    case Py_NE: return py_bool(!(a == b));
    case Py_LT: return py_bool(same_unit && a.val < b.val);
    case Py_LE: return py_bool(same_unit && a.val <= b.val);
    case Py_GT: return py_bool(same_unit && a.val > b.val);
    case Py_GE: return py_bool(same_unit && a.val >= b.val);
  }
  // This is reached only for an op code outside the six comparison operators.
  return not_implemented();
}

PyGetSetDef number_getset[] = {
    {"val", number_val, nullptr, nullptr, nullptr},
    {"unit", number_unit, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Ref ---------------------------------------------------------------------------

PyObject* ref_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // `val` is required and `dis` is optional, since one of the two parameters is required.
    static const Signature sig{"Ref.__new__()", {"val", "dis"}, 1};
    PyObject* a[2];
    parse_args(sig, args, kwargs, a);
    auto val = arg_str(a[0], "val");
    auto dis = arg_opt_str(a[1], "dis");
    return make_boxed(tp, qk::HRef(std::move(val), std::move(dis)));
  });
}

PyObject* ref_val(PyObject* self, void*) {
  return guard([&] { return str_obj(value_of<qk::HRef>(self).val); });
}

PyObject* ref_dis(PyObject* self, void*) {
  return guard([&] { return opt_str_obj(value_of<qk::HRef>(self).dis); });
}

PyObject* ref_str(PyObject* self) {
  return guard([&] { return str_obj(qk::display(value_of<qk::HRef>(self))); });
}

PyObject* ref_repr(PyObject* self) {
  return guard([&] {
    const auto& r = value_of<qk::HRef>(self);
    // The display name appears as a second quoted argument only when it is present, e.g.
    // Ref('site-1', 'Main Site').
    if (r.dis) return str_obj(fmt::format("Ref('{}', '{}')", r.val, *r.dis));
    return str_obj(fmt::format("Ref('{}')", r.val));
  });
}

// Every entry has a null setter, so `val` and `dis` are read-only attributes.
PyGetSetDef ref_getset[] = {{"val", ref_val, nullptr, nullptr, nullptr},
                            {"dis", ref_dis, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Uri and Symbol ------------------------------------------------------------------

template <class T>
struct OneText {
  // These three hooks are defined below only for qk::Uri and qk::Symbol, so only those two
  // instantiations link.
  static const char* ctor_name();
  static const char* repr_fmt();
  static std::string str_of(const T& v);

  static PyObject* tp_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guard([&] {
      static const Signature sig{ctor_name(), {"val"}, 1};
      PyObject* a[1];
      parse_args(sig, args, kwargs, a);
      return make_boxed(tp, T(arg_str(a[0], "val")));
    });
  }
  static PyObject* val(PyObject* self, void*) {
    return guard([&] { return str_obj(value_of<T>(self).val); });
  }
  static PyObject* str(PyObject* self) {
    return guard([&] { return str_obj(str_of(value_of<T>(self))); });
  }
  static PyObject* repr(PyObject* self) {
    return guard([&] {
      // repr_fmt() returns a runtime pointer, not a compile-time literal, so the format string
      // must be wrapped in fmt::runtime for fmt to accept it.
      return str_obj(fmt::format(fmt::runtime(repr_fmt()), value_of<T>(self).val));
    });
  }
  // As a static inline member, each instantiation gets its own getset table, naming only the
  // read-only `val`.
  static inline PyGetSetDef getset[] = {{"val", &OneText::val, nullptr, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr, nullptr}};
};

template <>
const char* OneText<qk::Uri>::ctor_name() { return "Uri.__new__()"; }
template <>
const char* OneText<qk::Uri>::repr_fmt() { return "Uri('{}')"; }
template <>
std::string OneText<qk::Uri>::str_of(const qk::Uri& v) { return v.val; }
template <>
const char* OneText<qk::Symbol>::ctor_name() { return "Symbol.__new__()"; }
template <>
const char* OneText<qk::Symbol>::repr_fmt() { return "Symbol('{}')"; }
// A Symbol prints with a leading caret: Symbol("hot-water") gives ^hot-water, whereas a Uri prints
// its bare text.
template <>
std::string OneText<qk::Symbol>::str_of(const qk::Symbol& v) { return "^" + v.val; }

// ---- XStr ----------------------------------------------------------------------------

PyObject* xstr_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Both parameters are required.
    static const Signature sig{"XStr.__new__()", {"type_name", "val"}, 2};
    PyObject* a[2];
    parse_args(sig, args, kwargs, a);
    auto t = arg_str(a[0], "type_name");
    auto v = arg_str(a[1], "val");
    return make_boxed(tp, qk::XStr(std::move(t), std::move(v)));
  });
}

PyObject* xstr_type_name(PyObject* self, void*) {
  return guard([&] { return str_obj(value_of<qk::XStr>(self).type_name); });
}
PyObject* xstr_val(PyObject* self, void*) {
  return guard([&] { return str_obj(value_of<qk::XStr>(self).val); });
}
PyObject* xstr_str(PyObject* self) {
  return guard([&] {
    const auto& x = value_of<qk::XStr>(self);
    // str gives the type-call form, e.g. type_name "Bin" and val "text/plain" give
    // Bin("text/plain"). repr gives XStr('Bin', 'text/plain').
    return str_obj(fmt::format("{}(\"{}\")", x.type_name.str(), x.val));
  });
}
PyObject* xstr_repr(PyObject* self) {
  return guard([&] {
    const auto& x = value_of<qk::XStr>(self);
    return str_obj(fmt::format("XStr('{}', '{}')", x.type_name.str(), x.val));
  });
}
Py_hash_t xstr_hash(PyObject* self) {
  return guard_or<Py_hash_t>(-1, [&] {
    const auto& x = value_of<qk::XStr>(self);
    KeyedHash h;
    // Both fields feed the hash, in order, so swapping type_name and val gives a different hash.
    h.text(x.type_name);
    h.text(x.val);
    return h.finish();
  });
}
PyObject* xstr_richcmp(PyObject* self, PyObject* other, int op) {
  if (!Py_IS_TYPE(other, Py_TYPE(self))) return not_implemented();
  return eq_only(value_of<qk::XStr>(self) == value_of<qk::XStr>(other), op);
}

PyGetSetDef xstr_getset[] = {{"type_name", xstr_type_name, nullptr, nullptr, nullptr},
                             {"val", xstr_val, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Coord -----------------------------------------------------------------------------

PyObject* coord_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"Coord.__new__()", {"lat", "lng"}, 2};
    PyObject* a[2];
    parse_args(sig, args, kwargs, a);
    // No latitude or longitude range is checked here; any value arg_f64 accepts is stored.
    const double lat = arg_f64(a[0], "lat");
    const double lng = arg_f64(a[1], "lng");
    return make_boxed(tp, qk::Coord{lat, lng});
  });
}
PyObject* coord_lat(PyObject* self, void*) { return PyFloat_FromDouble(value_of<qk::Coord>(self).lat); }
PyObject* coord_lng(PyObject* self, void*) { return PyFloat_FromDouble(value_of<qk::Coord>(self).lng); }
PyObject* coord_str(PyObject* self) {
  return guard([&] {
    const auto& c = value_of<qk::Coord>(self);
    // str uses the compact C(lat,lng) form with no space, while repr uses Coord(lat, lng).
    return str_obj(fmt::format("C({},{})", plain_float(c.lat), plain_float(c.lng)));
  });
}
PyObject* coord_repr(PyObject* self) {
  return guard([&] {
    const auto& c = value_of<qk::Coord>(self);
    return str_obj(fmt::format("Coord({}, {})", plain_float(c.lat), plain_float(c.lng)));
  });
}
Py_hash_t coord_hash(PyObject* self) {
  return guard_or<Py_hash_t>(-1, [&] {
    const auto& c = value_of<qk::Coord>(self);
    KeyedHash h;
    // 0.0 and -0.0 compare equal, so they must hash alike.
    h.f64(c.lat == 0.0 ? 0.0 : c.lat);
    h.f64(c.lng == 0.0 ? 0.0 : c.lng);
    return h.finish();
  });
}
PyObject* coord_richcmp(PyObject* self, PyObject* other, int op) {
  if (!Py_IS_TYPE(other, Py_TYPE(self))) return not_implemented();
  return eq_only(value_of<qk::Coord>(self) == value_of<qk::Coord>(other), op);
}

PyGetSetDef coord_getset[] = {{"lat", coord_lat, nullptr, nullptr, nullptr},
                              {"lng", coord_lng, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- HDateTime ---------------------------------------------------------------------------

PyObject* hdatetime_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{
        "HDateTime.__new__()",
        {"year", "month", "day", "hour", "minute", "second", "offset_seconds", "tz_name"},
        8};
    PyObject* a[8];
    parse_args(sig, args, kwargs, a);
    const int32_t year = arg_i32(a[0], "year");
    const uint32_t month = arg_u32(a[1], "month");
    const uint32_t day = arg_u32(a[2], "day");
    const uint32_t hour = arg_u32(a[3], "hour");
    const uint32_t minute = arg_u32(a[4], "minute");
    const uint32_t second = arg_u32(a[5], "second");
    const int32_t offset = arg_i32(a[6], "offset_seconds");
    std::string tz = arg_str(a[7], "tz_name");

    // The offset must be under a full day either way (±86399 s). This mirrors Python's timezone,
    // which dt() builds from this offset, and which requires a magnitude strictly below 24 hours.
    if (offset < -86399 || offset > 86399) raise(PyExc_ValueError, "invalid timezone offset");
    auto date = qk::Date::from_ymd(year, month, day);
    // An empty result from from_ymd, such as a day 31 in a 30-day month, is reported as an invalid
    // datetime.
    if (!date) raise(PyExc_ValueError, "invalid datetime");
    // Leap seconds are refused: second must be 0–59. Unsigned arguments cannot be negative, so
    // only upper bounds need testing.
    if (hour >= 24 || minute >= 60 || second >= 60) raise(PyExc_ValueError, "invalid datetime");
    // The time is stored as seconds of the day with zero nanoseconds; 13:45:30 becomes 13·3600 +
    // 45·60 + 30 = 49530.
    const qk::Time t{hour * 3600 + minute * 60 + second, 0};
    const auto dt = qk::OffsetDateTime::from_local(*date, t, offset);
    // The local date was valid, but shifting by the offset to UTC can move it one day out of
    // Date's range, so the UTC day number is checked too. floor_div sends utc_secs = -1 to day -1,
    // not day 0.
    if (!qk::Date::from_days_since_epoch(quillet::util::floor_div(dt.utc_secs, 86400))) {
      raise(PyExc_ValueError, "invalid datetime");
    }
    return make_boxed(tp, qk::HDateTime(dt, std::move(tz)));
  });
}

PyObject* hdatetime_tz_name(PyObject* self, void*) {
  return guard([&] { return str_obj(value_of<qk::HDateTime>(self).tz_name); });
}

PyObject* hdatetime_dt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"HDateTime.dt()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    const auto& v = value_of<qk::HDateTime>(self);
    // The tzinfo is datetime.timezone(timedelta(0, offset)), so it carries only the fixed offset;
    // tz_name is not used here. A negative offset such as -18000 normalises to timedelta(days=-1,
    // seconds=68400).
    py::object mod = steal(PyImport_ImportModule("datetime"));
    py::object timedelta = steal(PyObject_GetAttrString(mod.ptr(), "timedelta"));
    py::object timezone = steal(PyObject_GetAttrString(mod.ptr(), "timezone"));
    py::object delta = steal(PyObject_CallFunction(timedelta.ptr(), "ii", 0, v.dt.offset));
    py::object tz = steal(PyObject_CallOneArg(timezone.ptr(), delta.ptr()));
    // The datetime C API is loaded on first use. If loading leaves PyDateTimeAPI null, the pending
    // Python error is rethrown.
    if (PyDateTimeAPI == nullptr) {
      PyDateTime_IMPORT;
      if (PyDateTimeAPI == nullptr) throw_pending();
    }
    if (!PyTZInfo_Check(tz.ptr())) raise(PyExc_TypeError, "expected a tzinfo instance");
    // The local wall-clock seconds are the UTC seconds plus the offset. With floor division, local
    // = -1 gives day -1 (1969-12-31) and second of day 86399, which is 23:59:59.
    const int64_t local = v.dt.utc_secs + v.dt.offset;
    const auto c = quillet::util::civil_from_days(quillet::util::floor_div(local, 86400));
    const int64_t sod = quillet::util::floor_mod(local, 86400);
    // The year is bounded before narrowing it to int. DateTime_FromDateAndTime still rejects years
    // outside Python's own 1–9999 range.
    if (c.y < INT32_MIN || c.y > INT32_MAX) raise(PyExc_ValueError, "year is out of range");
    return check(PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(c.y), static_cast<int>(c.m), static_cast<int>(c.d),
        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
        static_cast<int>(v.dt.nanos / 1000), tz.ptr(), PyDateTimeAPI->DateTimeType));
  });
}

PyObject* hdatetime_str(PyObject* self) {
  return guard([&] { return str_obj(qk::display(value_of<qk::HDateTime>(self))); });
}
PyObject* hdatetime_repr(PyObject* self) {
  return guard([&] {
    return str_obj(fmt::format("HDateTime({})", qk::display(value_of<qk::HDateTime>(self))));
  });
}
Py_hash_t hdatetime_hash(PyObject* self) {
  return guard_or<Py_hash_t>(-1, [&] {
    const auto& v = value_of<qk::HDateTime>(self);
    // The hash covers the UTC instant, split into day number and second of day, plus nanos and
    // tz_name; the offset itself is not hashed. floor_div and floor_mod keep the second of the day
    // in 0–86399 for instants before the epoch.
    const int64_t days = quillet::util::floor_div(v.dt.utc_secs, 86400);
    KeyedHash h;
    h.i32(static_cast<int32_t>(days));  // the UTC date as its day number
    h.u32(static_cast<uint32_t>(quillet::util::floor_mod(v.dt.utc_secs, 86400)));
    h.u32(v.dt.nanos);
    h.text(v.tz_name);
    return h.finish();
  });
}
PyObject* hdatetime_richcmp(PyObject* self, PyObject* other, int op) {
  if (!Py_IS_TYPE(other, Py_TYPE(self))) return not_implemented();
  const auto& a = value_of<qk::HDateTime>(self);
  const auto& b = value_of<qk::HDateTime>(other);
  // The four orderings use the sign of instant_cmp, while == and != use HDateTime's own
  // operator==.
  const auto c = a.dt.instant_cmp(b.dt);
  switch (op) {
    case Py_EQ: return py_bool(a == b);
    case Py_NE: return py_bool(!(a == b));
    case Py_LT: return py_bool(c < 0);
    case Py_LE: return py_bool(c <= 0);
    case Py_GT: return py_bool(c > 0);
    case Py_GE: return py_bool(c >= 0);
  }
  return not_implemented();
}

PyGetSetDef hdatetime_getset[] = {
    {"tz_name", hdatetime_tz_name, nullptr, "The Haystack timezone name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// kFast matches hdatetime_dt's vector-style signature of args, nargs and kwnames; dt() takes no
// arguments.
PyMethodDef hdatetime_methods[] = {
    {"dt", TW_FN(hdatetime_dt), kFast,
     "dt($self)\n--\n\nReturn a Python datetime.datetime object."},
    {nullptr, nullptr, 0, nullptr}};


}  // namespace

// This is shared by the Number and Coord reprs and strs, and always uses the Plain float style.
std::string plain_float(double v) {
  return quillet::util::float_text(v, quillet::util::FloatStyle::Plain);
}

// The template arguments 0, 1 and 2 must stay in step with the Which-indexed tables in Singleton.
PyTypeObject* marker_type() { return Singleton<0>::type(); }
PyTypeObject* na_type() { return Singleton<1>::type(); }
PyTypeObject* remove_type() { return Singleton<2>::type(); }

// This uses the same lazy build-once pattern as Singleton::type: the static slots and spec live as
// long as the type, and a null from make_type leaves t null for a retry.
PyTypeObject* number_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, number_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qk::Number>),
        TW_SLOT(Py_tp_str, number_str),
        TW_SLOT(Py_tp_repr, number_repr),
        TW_SLOT(Py_tp_hash, number_hash),
        TW_SLOT(Py_tp_richcompare, number_richcmp),
        TW_SLOT(Py_nb_int, number_int),
        TW_SLOT(Py_nb_float, number_float),
        TW_SLOT(Py_tp_getset, number_getset),
        {Py_tp_doc, const_cast<char*>(
                        "Number(val, unit=None)\n--\n\n"
                        "Haystack Number with optional unit. Wraps a float value and unit string.\n\n"
                        "Examples:\n    Number(72.5, \"\u00b0F\")\n    Number(100)")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Number", sizeof(PyNumber), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* ref_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, ref_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qk::HRef>),
        TW_SLOT(Py_tp_str, ref_str),
        TW_SLOT(Py_tp_repr, ref_repr),
        TW_SLOT(Py_tp_hash, ByVal<qk::HRef>::hash),
        TW_SLOT(Py_tp_richcompare, ByVal<qk::HRef>::richcmp),
        TW_SLOT(Py_tp_getset, ref_getset),
        {Py_tp_doc,
         const_cast<char*>("Ref(val, dis=None)\n--\n\n"
                           "Haystack Ref identifier. References entities by string ID with "
                           "optional display name.\n\n"
                           "Examples:\n    Ref(\"site-1\")\n    Ref(\"site-1\", \"Main Site\")")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Ref", sizeof(PyRef_), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

template <class T>
static PyTypeObject* one_text_type(const char* name, const char* doc) {
  using O = OneText<T>;
  // The static tables are per instantiation, so Uri and Symbol each get their own slots and spec.
  // uri_type and symbol_type cache the result so each is built once.
  static PyType_Slot slots[] = {TW_SLOT(Py_tp_new, &O::tp_new),
                                TW_SLOT(Py_tp_dealloc, boxed_dealloc<T>),
                                TW_SLOT(Py_tp_str, &O::str),
                                TW_SLOT(Py_tp_repr, &O::repr),
                                TW_SLOT(Py_tp_hash, &ByVal<T>::hash),
                                TW_SLOT(Py_tp_richcompare, &ByVal<T>::richcmp),
                                TW_SLOT(Py_tp_getset, O::getset),
                                {Py_tp_doc, const_cast<char*>(doc)},
                                {0, nullptr}};
  // The instance size is that of Boxed<T>, the box holding the wrapped core value.
  static PyType_Spec spec{name, sizeof(Boxed<T>), 0, kFlags, slots};
  return make_type(&spec);
}

PyTypeObject* uri_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    t = one_text_type<qk::Uri>("builtins.Uri",
                               "Uri(val)\n--\n\nHaystack URI value. Wraps a string URI/URL.");
  }
  return t;
}

PyTypeObject* symbol_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    t = one_text_type<qk::Symbol>(
        "builtins.Symbol",
        "Symbol(val)\n--\n\n"
        "Haystack Symbol value. Represents a def symbol reference (e.g., ^hot-water).");
  }
  return t;
}

PyTypeObject* xstr_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, xstr_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qk::XStr>),
        TW_SLOT(Py_tp_str, xstr_str),
        TW_SLOT(Py_tp_repr, xstr_repr),
        TW_SLOT(Py_tp_hash, xstr_hash),
        TW_SLOT(Py_tp_richcompare, xstr_richcmp),
        TW_SLOT(Py_tp_getset, xstr_getset),
        {Py_tp_doc, const_cast<char*>("XStr(type_name, val)\n--\n\n"
                                      "Haystack XStr (extended string). Type-qualified string "
                                      "value like Bin(\"text/plain\").")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.XStr", sizeof(PyXStr), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* coord_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, coord_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qk::Coord>),
        TW_SLOT(Py_tp_str, coord_str),
        TW_SLOT(Py_tp_repr, coord_repr),
        TW_SLOT(Py_tp_hash, coord_hash),
        TW_SLOT(Py_tp_richcompare, coord_richcmp),
        TW_SLOT(Py_tp_getset, coord_getset),
        {Py_tp_doc, const_cast<char*>("Coord(lat, lng)\n--\n\n"
                                      "Haystack geographic Coordinate with latitude and longitude.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Coord", sizeof(PyCoord), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* hdatetime_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, hdatetime_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qk::HDateTime>),
        TW_SLOT(Py_tp_str, hdatetime_str),
        TW_SLOT(Py_tp_repr, hdatetime_repr),
        TW_SLOT(Py_tp_hash, hdatetime_hash),
        TW_SLOT(Py_tp_richcompare, hdatetime_richcmp),
        TW_SLOT(Py_tp_getset, hdatetime_getset),
        TW_SLOT(Py_tp_methods, hdatetime_methods),
        {Py_tp_doc,
         const_cast<char*>("HDateTime(year, month, day, hour, minute, second, offset_seconds, "
                           "tz_name)\n--\n\n"
                           "Haystack DateTime with timezone. Wraps an ISO 8601 datetime and "
                           "timezone name.")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.HDateTime", sizeof(PyHDateTime), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

// Each call boxes a fresh Empty into the cached type, building the type first if needed.
PyObject* new_marker() { return make_boxed(marker_type(), Empty{}); }
PyObject* new_na() { return make_boxed(na_type(), Empty{}); }
PyObject* new_remove() { return make_boxed(remove_type(), Empty{}); }
// Each wrap boxes a copy of the core value, so later changes to the caller's value do not reach
// the Python object.
PyObject* wrap(const qk::Number& v) { return make_boxed(number_type(), qk::Number(v)); }
PyObject* wrap(const qk::HRef& v) { return make_boxed(ref_type(), qk::HRef(v)); }
PyObject* wrap(const qk::Uri& v) { return make_boxed(uri_type(), qk::Uri(v)); }
PyObject* wrap(const qk::Symbol& v) { return make_boxed(symbol_type(), qk::Symbol(v)); }
PyObject* wrap(const qk::XStr& v) { return make_boxed(xstr_type(), qk::XStr(v)); }
PyObject* wrap(const qk::Coord& v) { return make_boxed(coord_type(), qk::Coord(v)); }
PyObject* wrap(const qk::HDateTime& v) { return make_boxed(hdatetime_type(), qk::HDateTime(v)); }

}  // namespace tarnwick::kinds
