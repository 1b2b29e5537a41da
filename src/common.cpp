/*
 * Shared support for the binding layer. It turns pending Python errors into C++ throws and back,
 * matches call arguments against a `Signature` using the interpreter's own error texts, and
 * converts argument objects into C++ values. It also builds str results through quick ASCII and
 * Latin-1 paths, implements the borrow-flag holds, and hashes a byte string with a SipHash-style
 * keyed hash. `raise` and `throw_pending` leave an error set in the interpreter before throwing
 * `ErrorPending`, and `set_error_from_current_exception` is what turns any thrown exception back
 * into a pending error at the C boundary.
 */
#include "common.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarnwick {

// ---- errors ------------------------------------------------------------------

void throw_pending() {
  // Makes sure an error is always set, so that the null result `guard` returns has an exception to
  // go with it.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw ErrorPending{};
}

void raise(PyObject* type, std::string_view msg) {
  PyObject* s = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
  // If the message str cannot be built, the error from that failure, such as a MemoryError, is
  // thrown in its place.
  if (s == nullptr) throw_pending();
  PyErr_SetObject(type, s);
  Py_DECREF(s);
  throw_pending();
}

void set_error_from_current_exception() {
  // Must only be called inside a catch block: the bare rethrow recovers the exception being
  // handled, and the handlers below sort it by kind. `bad_alloc` comes before `std::exception`
  // because it derives from it.
  try {
    throw;
  } catch (const ErrorPending&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal failure");
  }
}

static std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    // The text only goes into error messages, so a failed encoding is cleared and shown as "?"
    // instead of replacing the error being reported.
    PyErr_Clear();
    return "?";
  }
  return std::string(p, static_cast<size_t>(n));
}

// One of the names of the object's type, read by `get`.
static std::string type_text(PyObject* obj, PyObject* (*get)(PyTypeObject*)) {
  // `get` returns a new reference, which is released once the text has been copied out.
  PyObject* n = get(Py_TYPE(obj));
  if (n == nullptr) throw_pending();
  std::string out = utf8_of(n);
  Py_DECREF(n);
  return out;
}

std::string type_name(PyObject* obj) { return type_text(obj, PyType_GetName); }
std::string type_qualname(PyObject* obj) { return type_text(obj, PyType_GetQualName); }

// ---- argument lists ------------------------------------------------------------

static void join_names(std::string& msg, const std::vector<const char*>& names) {
  // Builds Python's list wording. Two names give "'a' and 'b'". Three names give "'a', 'b', and
  // 'c'": a comma goes before each later name once there are more than two, and " and " goes
  // before the last.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) msg += ',';
      msg += (i == names.size() - 1) ? " and " : " ";
    }
    msg += '\'';
    msg += names[i];
    msg += '\'';
  }
}

[[noreturn]] static void too_many_positional(const Signature& sig, size_t given) {
  const char* was = given == 1 ? "was" : "were";
  std::string msg;
  // With optional parameters the message gives a range. For example, with 1 required parameter, 3
  // names and 4 given, it reads "f() takes from 1 to 3 positional arguments but 4 were given".
  if (sig.required != sig.names.size()) {
    msg = fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.display,
                      sig.required, sig.names.size(), given, was);
  } else {
    msg = fmt::format("{} takes {} positional arguments but {} {} given", sig.display,
                      sig.names.size(), given, was);
  }
  raise(PyExc_TypeError, msg);
}

static void put_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  for (size_t i = 0; i < sig.names.size(); ++i) {
    // The comparison expects ASCII parameter names. A key that is not a str matches no name and
    // falls through to the "keywords must be strings" error below.
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
      // A slot already filled, by a positional argument or an earlier keyword, means the same
      // argument was given twice.
      if (out[i] != nullptr) {
        raise(PyExc_TypeError,
              fmt::format("{} got multiple values for argument '{}'", sig.display, sig.names[i]));
      }
      out[i] = value;
      return;
    }
  }
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, fmt::format("{} keywords must be strings", sig.display));
  }
  raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", sig.display,
                                     utf8_of(key)));
}

static void check_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  // Only the first `required` slots can be missing. Optional slots that were left out stay null
  // for the caller to default.
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return;
  std::string msg = fmt::format("{} missing {} required positional {}: ", sig.display,
                                missing.size(), missing.size() == 1 ? "argument" : "arguments");
  join_names(msg, missing);
  raise(PyExc_TypeError, msg);
}

void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  // `PyVectorcall_NARGS` removes the offset flag bit from `nargs`. `out` must have room for
  // `sig.names.size()` entries.
  const size_t n = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  const size_t total = sig.names.size();
  // The fast path covers no keywords and a positional count inside the allowed range. Any other
  // call goes through the full checks below.
  if (kwnames == nullptr && n >= sig.required && n <= total) {
    // The common call: positional arguments only, none missing.
    for (size_t i = 0; i < n; ++i) out[i] = args[i];
    for (size_t i = n; i < total; ++i) out[i] = nullptr;
    return;
  }
  // Every slot is cleared first, so `put_keyword` can tell a slot that was already filled from an
  // empty one.
  for (size_t i = 0; i < total; ++i) out[i] = nullptr;
  if (n > total) too_many_positional(sig, n);
  for (size_t i = 0; i < n; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) {
      // In a vectorcall, the keyword values follow the positional ones in `args`, in the same
      // order as the names in `kwnames`.
      put_keyword(sig, PyTuple_GET_ITEM(kwnames, j), args[n + static_cast<size_t>(j)], out);
    }
  }
  check_missing(sig, out);
}

void parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // A null tuple counts as no positional arguments. Keywords come from the dict in its iteration
  // order.
  const size_t n = args == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(args));
  for (size_t i = 0; i < sig.names.size(); ++i) out[i] = nullptr;
  if (n > sig.names.size()) too_many_positional(sig, n);
  for (size_t i = 0; i < n; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) put_keyword(sig, key, value, out);
  }
  check_missing(sig, out);
}

// ---- argument extraction -------------------------------------------------------

void throw_argument_error(const char* name) {
  // This takes over the pending exception. Every exit either puts an exception back or leaves the
  // one set by a failed call, so `throw_pending` always finds an error.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) throw_pending();
  // Only an exact TypeError is rewritten, and its subclasses pass through unchanged. The inner
  // error's str becomes the text of a new TypeError, for example "argument 'x': must be real
  // number, not str".
  if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyObject* inner = PyObject_Str(exc);
    if (inner == nullptr) {
      Py_DECREF(exc);
      throw_pending();
    }
    PyObject* msg = PyUnicode_FromFormat("argument '%s': %U", name, inner);
    Py_DECREF(inner);
    if (msg == nullptr) {
      Py_DECREF(exc);
      throw_pending();
    }
    PyObject* outer = PyObject_CallOneArg(PyExc_TypeError, msg);
    Py_DECREF(msg);
    if (outer == nullptr) {
      Py_DECREF(exc);
      throw_pending();
    }
    // `PyException_GetCause` returns a new reference, and `PyException_SetCause` takes it over.
    if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(outer, cause);
    Py_DECREF(exc);
    PyErr_SetRaisedException(outer);
  } else {
    PyErr_SetRaisedException(exc);
  }
  throw_pending();
}

static std::string not_instance_text(PyObject* obj, const char* expected) {
  // None gets its own wording, without the word "object".
  if (obj == Py_None) return fmt::format("'None' is not an instance of '{}'", expected);
  return fmt::format("'{}' object is not an instance of '{}'", type_qualname(obj), expected);
}

void throw_not_instance_plain(PyObject* obj, const char* expected) {
  raise(PyExc_TypeError, not_instance_text(obj, expected));
}

void throw_not_instance(PyObject* obj, const char* expected, const char* name) {
  raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, not_instance_text(obj, expected)));
}

std::string_view str_view(PyObject* s) {
  Py_ssize_t n = 0;
  // The UTF-8 form is built on first use and then cached on the str, so the view stays valid as
  // long as the str lives. A lone surrogate makes this fail.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw_pending();
  return std::string_view(p, static_cast<size_t>(n));
}

py::object new_str(std::string_view s) {
  // With "surrogateescape", bytes that are not valid UTF-8 become lone surrogates instead of
  // raising. For example, byte 0xFF becomes U+DCFF.
  return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

// The length of the leading run of bytes below 0x80, eight bytes at a time.
static size_t ascii_prefix(const char* p, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  // A 32-byte block that holds a high bit stops this loop. The word loop then finds which 8 bytes
  // hold it, and the byte loop finds the exact byte. For example, with n=40 and the first
  // non-ASCII byte at 35, the result is 35.
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if ((w & kHigh) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// A text this long lands in memory fresh from the system (the C library
// maps blocks of 32 MiB and more on their own), and faulting it in page by
// page costs more than reading the text.  Where the system offers large
// pages for memory that asks for them, the str's buffer asks before it is
// written.
static void ask_large_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only buffers of at least 32 MiB are advised. The advice range is the whole 4096-byte pages
  // inside the buffer.
  constexpr size_t kLarge = size_t{32} << 20;
  constexpr uintptr_t kPage = 4096;
  if (n < kLarge) return;
  // The start is rounded up and the end rounded down. For example, p=0x1010 and n=32 MiB give the
  // range 0x2000 to 0x2001000. The result of `madvise` is ignored, because the advice is only a
  // hint.
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (e > b) (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#endif
}

// One step of a copy between Latin-1 and UTF-8: while eight bytes remain,
// copies them and moves both positions over the leading ASCII ones; true
// when all eight were ASCII.  The byte at `r` is handled by the caller when
// it is false.  `d` has room for eight bytes at `w`.
static bool ascii_word_step(const unsigned char* p, unsigned char* d, size_t n, size_t& r,
                            size_t& w) {
  // All eight bytes are stored before they are checked. Bytes past the first non-ASCII one are
  // written over later because `w` only moves past the ASCII bytes.
  if (r + 8 > n) return false;
  uint64_t word;
  std::memcpy(&word, p + r, sizeof word);
  std::memcpy(d + w, &word, sizeof word);
  const uint64_t high = word & 0x8080808080808080ULL;
  if (high == 0) {
    r += 8;
    w += 8;
    return true;
  }
  if constexpr (std::endian::native == std::endian::little) {
    // On little-endian machines the lowest set high bit marks the first non-ASCII byte. For
    // example, bit 31 gives 31/8 = 3 ASCII bytes to step over. On other byte orders the positions
    // stay where they are and the caller handles the byte at `r`.
    const size_t k = static_cast<size_t>(std::countr_zero(high)) / 8;
    r += k;
    w += k;
  }
  return false;
}

// Latin-1 text (ASCII and the two-byte forms of U+0080..U+00FF) decoded
// into a new one-byte str, or null when the text holds anything else (wider
// characters, invalid UTF-8): such text takes the interpreter's decoder.
// `ascii` is the length of the leading ASCII run, which is short of the end.
static PyObject* latin1_text_obj(std::string_view s, size_t ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Never more characters than bytes: the str is cut to size at the end.
  py::object out = steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 255));
  // `w` never passes `r` and `r + 8 <= n` holds inside `ascii_word_step`, so its eight-byte stores
  // stay inside this n-character buffer.
  Py_UCS1* d = PyUnicode_1BYTE_DATA(out.ptr());
  ask_large_pages(d, n);
  std::memcpy(d, p, ascii);
  size_t r = ascii;
  size_t w = ascii;
  while (r < n) {
    // Eight bytes go across at once; when some are not ASCII, the ones
    // before the first of them stay (the rest is written over).
    if (ascii_word_step(p, d, n, r, w)) continue;
    const unsigned char b = p[r];
    if (b < 0x80) {
      d[w++] = b;
      ++r;
    } else if ((b == 0xC2 || b == 0xC3) && r + 1 < n && (p[r + 1] & 0xC0) == 0x80) {
      d[w++] = static_cast<Py_UCS1>(((b & 0x1F) << 6) | (p[r + 1] & 0x3F));
      r += 2;
    } else {
      // The partly written str is released when `out` goes out of scope. `text_obj` then hands the
      // text to the general decoder.
      return nullptr;
    }
  }
  PyObject* str = out.release().ptr();
  // Each two-byte sequence shrinks the text by one character, so `w < n` whenever any non-ASCII
  // character appeared.
  if (w != n && PyUnicode_Resize(&str, static_cast<Py_ssize_t>(w)) < 0) {
    Py_DECREF(str);
    throw_pending();
  }
  return str;
}

PyObject* text_obj(std::string_view s) {
  const size_t ascii = ascii_prefix(s.data(), s.size());
  // All-ASCII text becomes a compact ASCII str (maximum character 127) through a single copy.
  // Empty text also takes this path and skips the copy.
  if (ascii == s.size()) {
    PyObject* out = check(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    ask_large_pages(PyUnicode_DATA(out), s.size());
    if (!s.empty()) std::memcpy(PyUnicode_DATA(out), s.data(), s.size());
    return out;
  }
  if (PyObject* out = latin1_text_obj(s, ascii)) return out;
  // Anything else, including invalid UTF-8, goes to the surrogateescape decoder.
  return str_obj(s);
}

PyObject* opt_str_obj(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_obj(*s);
}

Py_ssize_t checked_len(size_t n) {
  // On platforms where size_t is wider than Py_ssize_t, a size above PY_SSIZE_T_MAX cannot be
  // reported and raises OverflowError instead.
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_pending();
  }
  return static_cast<Py_ssize_t>(n);
}

void append_new(PyObject* list, PyObject* item) {
  // A null `item` makes `steal` throw the pending error. Otherwise the handle drops this
  // function's reference after the list has taken its own.
  py::object o = steal(item);
  if (PyList_Append(list, o.ptr()) < 0) throw_pending();
}

std::string_view arg_view(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) throw_not_instance(obj, "str", name);
  return str_view(obj);
}

std::string arg_str(PyObject* obj, const char* name) { return std::string(arg_view(obj, name)); }

Utf8Text arg_utf8(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) throw_not_instance(obj, "str", name);
  Utf8Text out;
  // A view into the str is used for ASCII strs and for wider kinds, where `str_view` builds and
  // caches the UTF-8 form. It is also used when a UTF-8 form is already cached. Only one-byte strs
  // with non-ASCII characters and no cached form are converted here.
  if (PyUnicode_IS_ASCII(obj) || PyUnicode_KIND(obj) != PyUnicode_1BYTE_KIND ||
      reinterpret_cast<PyCompactUnicodeObject*>(obj)->utf8 != nullptr) {
    out.view_ = str_view(obj);
    return out;
  }
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(obj);
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  // Characters from U+0080 take two bytes.  The buffer has room for two
  // bytes a character; the system backs only the part that is written.
  out.own_.reset(new char[2 * n + 1]);
  // `view_` points into `own_`'s heap block, which keeps its address when the `Utf8Text` is moved.
  char* d = out.own_.get();
  ask_large_pages(d, 2 * n);
  size_t r = 0;
  size_t w = 0;
  while (r < n) {
    // Here `w <= 2r` and `r + 8 <= n`, so the eight-byte store fits in the 2n + 1 buffer.
    if (ascii_word_step(src, reinterpret_cast<unsigned char*>(d), n, r, w)) continue;
    const Py_UCS1 c = src[r++];
    if (c < 0x80) {
      d[w++] = static_cast<char>(c);
    } else {
      // U+0080..U+00FF become two bytes. For example, 0xE9 becomes C3 A9.
      d[w++] = static_cast<char>(0xC0 | (c >> 6));
      d[w++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // The terminator uses the extra byte reserved past 2n. It is not part of the view.
  d[w] = '\0';
  out.view_ = std::string_view(d, w);
  return out;
}

std::optional<std::string> arg_opt_str(PyObject* obj, const char* name) {
  // Both a missing optional argument (null slot) and an explicit None mean no text.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg_str(obj, name);
}

double arg_f64(PyObject* obj, const char* name) {
  // Exact floats are read directly. Other objects go through `PyFloat_AsDouble`, where -1.0 is
  // also a valid value, so the pending error decides.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw_argument_error(name);
  return v;
}

[[noreturn]] void out_of_range() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// A non-negative integer (anything with __index__) up to 2**64 - 1.
uint64_t arg_u64(PyObject* obj, const char* name) {
  // `PyNumber_Index` accepts ints and objects with `__index__`, and its TypeError gets the
  // argument prefix. `held` releases the index object on every exit, including throws.
  PyObject* idx = PyNumber_Index(obj);
  if (idx == nullptr) throw_argument_error(name);
  py::object held = steal(idx);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Both negative values and values past 2**64 - 1 raise OverflowError here, and they are
    // reported with the `out_of_range` text without the argument prefix.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      out_of_range();
    }
    throw_argument_error(name);
  }
  return static_cast<uint64_t>(v);
}

int64_t arg_i64(PyObject* obj, const char* name) {
  // The reachable range is that of C `long`, and -1 is a valid value unless an error is pending.
  long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) throw_argument_error(name);
  return static_cast<int64_t>(v);
}

int32_t arg_i32(PyObject* obj, const char* name) {
  int64_t v = arg_i64(obj, name);
  // For example, 2**31 passes `arg_i64` but fails here with `out_of_range`.
  if (v < INT32_MIN || v > INT32_MAX) out_of_range();
  return static_cast<int32_t>(v);
}

uint32_t arg_u32(PyObject* obj, const char* name) {
  int64_t v = arg_i64(obj, name);
  // Negative values are refused here too. For example, -1 raises OverflowError rather than a
  // TypeError.
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) out_of_range();
  return static_cast<uint32_t>(v);
}

std::string_view arg_bytes(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) throw_not_instance(obj, "bytes", name);
  return std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
}

std::vector<py::object> arg_sequence(PyObject* obj, const char* name) {
  // A str is itself a sequence, so it is refused explicitly before the sequence check.
  if (PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': Can't extract `str` to `Vec`", name));
  }
  if (!PySequence_Check(obj)) throw_not_instance(obj, "Sequence", name);
  std::vector<py::object> items;
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) throw_argument_error(name);
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* item = PyIter_Next(it)) items.push_back(py::reinterpret_steal<py::object>(item));
  // `PyIter_Next` returns null both at the end and on failure, and a pending error tells the two
  // apart. Failures get the argument prefix.
  if (PyErr_Occurred()) throw_argument_error(name);
  return items;
}

// ---- borrow flags ----------------------------------------------------------------

SharedHold::SharedHold(BorrowFlag& f) : flag_(&f) {
  // A state of -1 marks an exclusive hold. Shared holds can stack, and each one adds one.
  if (f.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++f.state;
}

ExclusiveHold::ExclusiveHold(BorrowFlag& f) : flag_(&f) {
  // An exclusive hold needs the flag to be completely free: no shared holds and no other exclusive
  // one.
  if (f.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
  f.state = -1;
}

// ---- types -------------------------------------------------------------------------

PyTypeObject* make_type(PyType_Spec* spec) {
  PyObject* t = PyType_FromSpec(spec);
  if (t == nullptr) throw_pending();
  return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

// ---- keyed hash ----------------------------------------------------------------------

void KeyedHash::raw(const void* p, size_t n) {
  bytes_.append(static_cast<const char*>(p), n);
}

void KeyedHash::text(std::string_view s) {
  bytes_.append(s);
  // Byte 0xFF never occurs in UTF-8, so the terminator keeps texts apart. For example, "ab"
  // followed by "c" hashes differently from "a" followed by "bc".
  bytes_.push_back(static_cast<char>(0xFF));
}

static void append_le(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void KeyedHash::f64(double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  append_le(bytes_, bits, 8);
}

void KeyedHash::opt_text(const std::optional<std::string>& s) {
  // An eight-byte presence word comes first, so an absent text hashes differently from an empty
  // one.
  append_le(bytes_, s ? 1 : 0, 8);
  if (s) text(*s);
}

void KeyedHash::u32(uint32_t v) { append_le(bytes_, v, 4); }
// The cast keeps the two's-complement bits. For example, -1 is appended as FF FF FF FF.
void KeyedHash::i32(int32_t v) { append_le(bytes_, static_cast<uint32_t>(v), 4); }

static inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL,
           v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;  // zero key
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // Absorbs one 64-bit message word with a single round, matching the one compression round of the
  // SipHash-1-3 named in the header.
  void block(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

Py_hash_t KeyedHash::finish() const {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const size_t n = bytes_.size();
  size_t i = 0;
  // Whole eight-byte groups are read as little-endian words on any host, because they are
  // assembled byte by byte.
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    s.block(m);
  }
  // The last block carries the total length's low byte in its top byte, with the 0 to 7 leftover
  // bytes below it. For example, n=11 leaves 3 bytes and sets the top byte to 11.
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(p[i + k]) << (8 * k);
  s.block(last);
  // Finalization flips v2 and runs three rounds before the four state words are folded together.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  const auto h = static_cast<int64_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
  // A `tp_hash` result of -1 signals an error to the interpreter, so it is changed to -2.
  return h == -1 ? -2 : static_cast<Py_hash_t>(h);
}

}  // namespace tarnwick
