// Shared machinery of the binding layer: error raising, the argument parser
// that reports CPython's own texts, argument extraction, result builders
// (str, list), borrow flags, value-holding objects (Boxed, Cell) with their
// slot helpers, the once-only type objects and enumeration classes.
//
// Every slot and method body throws `ErrorPending` (or a standard exception)
// and is run through `guard`, which turns it into a pending Python error and a
// null result at the C boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <unistd.h>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tarnwick {

// ---- errors ------------------------------------------------------------------

// Thrown while a Python error is pending in the interpreter; the error stays
// set while the stack unwinds and `guard` hands it to the caller.
struct ErrorPending {};

// Throws ErrorPending (setting a SystemError when, wrongly, nothing is set).
[[noreturn]] void throw_pending();
// Sets `type(msg)` and throws it.
[[noreturn]] void raise(PyObject* type, std::string_view msg);
// Throws when `p` is null (the pending error), else returns it.
template <class T>
T* check(T* p) {
  if (p == nullptr) throw_pending();
  return p;
}
// A new reference as an owning handle; throws when it is null.
inline py::object steal(PyObject* p) { return py::reinterpret_steal<py::object>(check(p)); }

// Runs `body` and translates any C++ exception into a pending Python error,
// returning `fail` in that case.
void set_error_from_current_exception();
template <class R, class F>
R guard_or(R fail, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return fail;
  }
}
template <class F>
PyObject* guard(F&& body) noexcept {
  return guard_or<PyObject*>(nullptr, std::forward<F>(body));
}
template <class F>
int guard_int(F&& body) noexcept {
  return guard_or<int>(-1, std::forward<F>(body));
}

// The bare name of the object's type (`__name__`) and its `__qualname__`.
std::string type_name(PyObject* obj);
std::string type_qualname(PyObject* obj);

// ---- argument lists ------------------------------------------------------------

// A callable's parameter list: all parameters are positional-or-keyword, the
// first `required` have no default.
struct Signature {
  const char* display;  // "encode_grid()" or "HDict.get()"
  std::vector<const char*> names;
  size_t required;
};

// Matches vectorcall arguments to the parameters; `out` receives borrowed
// references (null where an optional parameter was left out).  Raises the
// interpreter's texts for too many, missing, unexpected and repeated
// arguments.
void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for a tuple and a dict of keywords (tp_new).
void parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- argument extraction -------------------------------------------------------

// Rewrites a pending TypeError as "argument '{name}': {message}" (keeping the
// inner error's cause) and throws; any other pending error is thrown as is.
[[noreturn]] void throw_argument_error(const char* name);
// "'{}' object is not an instance of '{}'" (or "'None' is not an instance of
// '{}'") as a TypeError for argument `name`.
[[noreturn]] void throw_not_instance(PyObject* obj, const char* expected, const char* name);
// The same message, without the argument prefix.
[[noreturn]] void throw_not_instance_plain(PyObject* obj, const char* expected);

std::string arg_str(PyObject* obj, const char* name);
// The same text without a copy: the str's own UTF-8 form, valid while the
// str lives.
std::string_view arg_view(PyObject* obj, const char* name);
// The UTF-8 text of a str argument that is only read during the call, such
// as a text to decode: the str's own UTF-8 form when it has one (ASCII text,
// or a form made before); a str of one byte a character is converted here
// into a buffer of the holder's own (quicker than the interpreter's way, and
// nothing is left attached to the str); any other str makes and keeps its
// UTF-8 form as `arg_view` does.
class Utf8Text {
 public:
  std::string_view view() const { return view_; }

 private:
  friend Utf8Text arg_utf8(PyObject* obj, const char* name);
  std::string_view view_;
  std::unique_ptr<char[]> own_;
};
Utf8Text arg_utf8(PyObject* obj, const char* name);
std::optional<std::string> arg_opt_str(PyObject* obj, const char* name);
double arg_f64(PyObject* obj, const char* name);
int32_t arg_i32(PyObject* obj, const char* name);
uint32_t arg_u32(PyObject* obj, const char* name);
int64_t arg_i64(PyObject* obj, const char* name);
// A non-negative integer (anything with __index__) up to 2**64 - 1; past
// that range an OverflowError "out of range integral type conversion
// attempted" (the text of `out_of_range`).
uint64_t arg_u64(PyObject* obj, const char* name);
[[noreturn]] void out_of_range();
// A bytes object (or a subclass): its content.
std::string_view arg_bytes(PyObject* obj, const char* name);
// A sequence argument read by iteration: new references to its items.  A str
// and a non-sequence are refused.
std::vector<py::object> arg_sequence(PyObject* obj, const char* name);

// Plain text of a str object; a lone surrogate raises UnicodeEncodeError.
std::string_view str_view(PyObject* s);
py::object new_str(std::string_view s);

// ---- results ---------------------------------------------------------------------

// A new str object (a new reference).
inline PyObject* str_obj(std::string_view s) { return new_str(s).release().ptr(); }
// The same for a long text, such as an encoded grid: ASCII and Latin-1 text
// is written straight into a new str of one byte a character; any other
// text is decoded as `str_obj` does.
PyObject* text_obj(std::string_view s);
// A new str object, or None when there is no text.
PyObject* opt_str_obj(const std::optional<std::string>& s);
// A size for a length slot; OverflowError past PY_SSIZE_T_MAX.
Py_ssize_t checked_len(size_t n);
// Appends a new reference to `list`, taking it over (a null `item` throws
// its pending error).
void append_new(PyObject* list, PyObject* item);

// A new list holding `to_py(item)` (a new reference each) for every item.
template <class Range, class F>
PyObject* list_of(const Range& items, F&& to_py) {
  py::object out = steal(PyList_New(0));
  for (const auto& item : items) append_new(out.ptr(), to_py(item));
  return out.release().ptr();
}
// A new list of str objects.
template <class Range>
PyObject* str_list(const Range& items) {
  return list_of(items, [](const auto& s) { return str_obj(std::string_view(s)); });
}

// ---- borrow flags ----------------------------------------------------------------

// Counts shared holds (> 0) or marks an exclusive one (-1); tried, never
// waited on.  Only touched while the interpreter lock is held.
struct BorrowFlag {
  int64_t state = 0;
  bool can_share() const { return state >= 0; }
};

class SharedHold {
 public:
  explicit SharedHold(BorrowFlag& f);  // "Already mutably borrowed"
  ~SharedHold() { --flag_->state; }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  BorrowFlag* flag_;
};

class ExclusiveHold {
 public:
  explicit ExclusiveHold(BorrowFlag& f);  // "Already borrowed"
  ~ExclusiveHold() { flag_->state = 0; }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  BorrowFlag* flag_;
};

// Gives up the interpreter lock for its lifetime. A thread that comes back
// while the interpreter is being torn down does not take the lock again
// (the interpreter would end the thread by unwinding through frames that
// cannot be unwound): it sleeps until the process is gone.
// Threads on their way back into the interpreter are counted, so that the
// exit can let them in before the interpreter is torn down.
inline std::atomic<int> g_gil_returning{0};

class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    g_gil_returning.fetch_add(1);
    while (Py_IsFinalizing()) pause();
    PyEval_RestoreThread(state_);
    g_gil_returning.fetch_sub(1);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// ---- objects and types -----------------------------------------------------------

// Method and slot tables.
#define TW_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
#define TW_SLOT(id, fn) {id, reinterpret_cast<void*>(fn)}
// Methods take vectorcall arguments and parse them with `parse_args`.
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
// Classes are final and immutable; classes without a constructor add
// Py_TPFLAGS_DISALLOW_INSTANTIATION.
inline constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
inline constexpr unsigned long kNoNew = kFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Freed instances kept for reuse, one stack per instance size: the row dicts
// of a grid walk and the values read from them come and go once per row, and
// taking memory back from here skips the allocator and the zeroing of a new
// instance.  Only the layouts that the interpreter's own allocation gives
// plain object memory (no GC header, no items, no managed dict or weak
// references) are kept; the stacks are touched only under the interpreter
// lock, so a build without one keeps nothing.
template <size_t Size>
struct FreeList {
  static constexpr size_t kCap = 64;
  static inline PyObject* items[kCap] = {};
  static inline size_t count = 0;
};

inline bool plain_layout(PyTypeObject* tp, size_t size) {
  constexpr unsigned long kExtra =
      Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF;
  return static_cast<size_t>(tp->tp_basicsize) == size && tp->tp_itemsize == 0 &&
         (tp->tp_flags & kExtra) == 0 && tp->tp_alloc == PyType_GenericAlloc &&
         tp->tp_free == PyObject_Free;
}

// Memory for one instance of `tp` (`Size` bytes), initialised as a new
// object with one reference; the caller constructs the C++ fields.
template <size_t Size>
PyObject* alloc_instance(PyTypeObject* tp) {
#ifndef Py_GIL_DISABLED
  using L = FreeList<Size>;
  if (L::count != 0 && plain_layout(tp, Size)) {
    PyObject* o = L::items[--L::count];
    return PyObject_Init(o, tp);
  }
#endif
  PyObject* o = tp->tp_alloc(tp, 0);
  if (o == nullptr) throw_pending();
  return o;
}

// Gives back the memory of an instance whose C++ fields are destroyed, then
// drops the instance's reference to its type.
template <size_t Size>
void free_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
#ifndef Py_GIL_DISABLED
  using L = FreeList<Size>;
  if (L::count < L::kCap && plain_layout(tp, Size)) {
    L::items[L::count++] = self;
  } else {
    tp->tp_free(self);
  }
#else
  tp->tp_free(self);
#endif
  Py_DECREF(tp);
}

// A Python object holding one C++ value.
template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
void boxed_dealloc(PyObject* self) {
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  free_instance<sizeof(Boxed<T>)>(self);
}

// Allocates an instance of `tp` holding `value` (moved in).
template <class T>
PyObject* make_boxed(PyTypeObject* tp, T&& value) {
  using V = std::remove_cvref_t<T>;
  PyObject* o = alloc_instance<sizeof(Boxed<V>)>(tp);
  try {
    new (&reinterpret_cast<Boxed<V>*>(o)->value) V(std::forward<T>(value));
  } catch (...) {
    free_instance<sizeof(Boxed<V>)>(o);
    throw;
  }
  return o;
}

template <class T>
T& value_of(PyObject* o) {
  return reinterpret_cast<Boxed<T>*>(o)->value;
}

// A Python object holding one C++ value behind a borrow flag: the form of the
// classes whose value can change, or is read in place, while Python code runs.
template <class T>
struct Cell {
  PyObject_HEAD
  BorrowFlag flag;
  T value;
};

// tp_dealloc of a class laid out as a Cell (`W` is the Cell or a class
// derived from one).
template <class W>
void cell_dealloc(PyObject* self) {
  std::destroy_at(&reinterpret_cast<W*>(self)->value);
  free_instance<sizeof(W)>(self);
}

// Allocates an instance of `tp` laid out as `W`: a free borrow flag and
// `value` moved in.
template <class W, class V>
PyObject* make_cell(PyTypeObject* tp, V&& value) {
  PyObject* o = alloc_instance<sizeof(W)>(tp);
  auto* w = reinterpret_cast<W*>(o);
  new (&w->flag) BorrowFlag();
  try {
    new (&w->value) std::remove_cvref_t<V>(std::forward<V>(value));
  } catch (...) {
    free_instance<sizeof(W)>(o);
    throw;
  }
  return o;
}

// Runs `body(value)` under a shared hold of the cell's flag, through `guard`
// (getters, repr, str, iter).
template <class W, class F>
PyObject* read_cell(PyObject* self, F&& body) {
  return guard([&] {
    W& w = *reinterpret_cast<W*>(self);
    SharedHold hold(w.flag);
    return body(std::as_const(w.value));
  });
}

// A length slot: `size(value)` read under a shared hold.
template <class W, class Size>
Py_ssize_t cell_len(PyObject* self, Size&& size) {
  return guard_or<Py_ssize_t>(-1, [&] {
    W& w = *reinterpret_cast<W*>(self);
    SharedHold hold(w.flag);
    return checked_len(size(std::as_const(w.value)));
  });
}

// A method without parameters: checks that none was given, then runs
// `body(value)` under a shared hold.
template <class W, class F>
PyObject* read_cell_method(const Signature& sig, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guard([&] {
    parse_args(sig, args, nargs, kwnames, nullptr);
    W& w = *reinterpret_cast<W*>(self);
    SharedHold hold(w.flag);
    return body(std::as_const(w.value));
  });
}

// Creates a type from a spec once per process; later calls return the same
// object (a borrowed reference kept for the life of the process).
PyTypeObject* make_type(PyType_Spec* spec);

inline bool is_instance(PyObject* obj, PyTypeObject* tp) {
  return Py_IS_TYPE(obj, tp) || PyType_IsSubtype(Py_TYPE(obj), tp);
}

// Comparison helpers.
inline PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }
inline PyObject* py_bool(bool b) { return py::bool_(b).release().ptr(); }

// Keyed hash (SipHash-1-3, zero key) over a byte string; -1 becomes -2.
class KeyedHash {
 public:
  void text(std::string_view s);
  void f64(double v);
  void opt_text(const std::optional<std::string>& s);
  void u32(uint32_t v);
  void i32(int32_t v);
  Py_hash_t finish() const;

 private:
  void raw(const void* p, size_t n);
  std::string bytes_;
};

// ---- enumerations ------------------------------------------------------------------

// A closed enumeration class, described by `E`:
//   struct E {
//     static constexpr const char* kSpecName = "builtins.DefKind";
//     static constexpr const char* kName = "DefKind";
//     static constexpr const char* kDoc = "...";
//     static constexpr const char* kMembers[] = {"Marker", "Val", ...};
//   };
// The members, numbered from 0, are made with the class, kept for the life of
// the process and set on it as class attributes in declaration order.  repr
// and str give "{kName}.{member}", int() the number; == and != compare
// members (any other operand or ordering is NotImplemented).  There is no
// hash, so the interpreter makes the members unhashable.
template <class E>
class EnumClass {
 public:
  static constexpr size_t kCount = std::size(E::kMembers);

  // The class object, created on first use.
  static PyTypeObject* type() {
    static PyTypeObject* t = nullptr;
    if (t == nullptr) {
      static PyType_Slot slots[] = {TW_SLOT(Py_tp_dealloc, boxed_dealloc<uint8_t>),
                                    TW_SLOT(Py_tp_repr, repr),
                                    TW_SLOT(Py_tp_richcompare, richcmp),
                                    TW_SLOT(Py_nb_int, to_int),
                                    {Py_tp_doc, const_cast<char*>(E::kDoc)},
                                    {0, nullptr}};
      static PyType_Spec spec{E::kSpecName, sizeof(Boxed<uint8_t>), 0, kNoNew, slots};
      PyTypeObject* tp = make_type(&spec);
      py::object dict = steal(PyType_GetDict(tp));
      for (size_t i = 0; i < kCount; ++i) {
        if (members_[i] == nullptr) members_[i] = make_boxed(tp, static_cast<uint8_t>(i));
        if (PyDict_SetItemString(dict.ptr(), E::kMembers[i], members_[i]) < 0) throw_pending();
      }
      PyType_Modified(tp);
      t = tp;
    }
    return t;
  }

  // A new reference to member `i` (the first member for a number out of range).
  static PyObject* member(size_t i) {
    type();
    return Py_NewRef(members_[i < kCount ? i : 0]);
  }

 private:
  static inline PyObject* members_[kCount] = {};

  static PyObject* repr(PyObject* self) {
    return guard([&] {
      const uint8_t k = value_of<uint8_t>(self);
      std::string text(E::kName);
      text += '.';
      text += E::kMembers[k < kCount ? k : 0];
      return str_obj(text);
    });
  }
  static PyObject* to_int(PyObject* self) { return PyLong_FromLong(value_of<uint8_t>(self)); }
  static PyObject* richcmp(PyObject* self, PyObject* other, int op) {
    if (!Py_IS_TYPE(other, Py_TYPE(self))) return not_implemented();
    const bool eq = value_of<uint8_t>(self) == value_of<uint8_t>(other);
    switch (op) {
      case Py_EQ: return py_bool(eq);
      case Py_NE: return py_bool(!eq);
      default: return not_implemented();
    }
  }
};

}  // namespace tarnwick
