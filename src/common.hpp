// Shared machinery of the binding layer: error raising, the argument parser
// that reports CPython's own texts, argument extraction, borrow flags, and
// the once-only type objects.
//
// Every slot and method body throws `ErrorPending` (or a standard exception)
// and is run through `guard`, which turns it into a pending Python error and a
// null result at the C boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
std::optional<std::string> arg_opt_str(PyObject* obj, const char* name);
double arg_f64(PyObject* obj, const char* name);
int32_t arg_i32(PyObject* obj, const char* name);
uint32_t arg_u32(PyObject* obj, const char* name);
int64_t arg_i64(PyObject* obj, const char* name);
// A bytes object (or a subclass): its content.
std::string_view arg_bytes(PyObject* obj, const char* name);
// A sequence argument read by iteration: new references to its items.  A str
// and a non-sequence are refused.
std::vector<py::object> arg_sequence(PyObject* obj, const char* name);

// Plain text of a str object; a lone surrogate raises UnicodeEncodeError.
std::string_view str_view(PyObject* s);
py::object new_str(std::string_view s);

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

// A Python object holding one C++ value.
template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
void boxed_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Allocates an instance of `tp` holding `value` (moved in).
template <class T>
PyObject* make_boxed(PyTypeObject* tp, T&& value) {
  using V = std::remove_cvref_t<T>;
  PyObject* o = tp->tp_alloc(tp, 0);
  if (o == nullptr) throw_pending();
  new (&reinterpret_cast<Boxed<V>*>(o)->value) V(std::forward<T>(value));
  return o;
}

template <class T>
T& value_of(PyObject* o) {
  return reinterpret_cast<Boxed<T>*>(o)->value;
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

}  // namespace tarnwick
