/*
 * Lazily creates the module's exception types and keeps each one, cached in a function-local
 * static, for the rest of the process. Every getter made by the macro passes HaystackError as the
 * base, so asking for any of them also creates the base. InternalFailure derives from
 * BaseException instead of Exception. If Python cannot create a type, the pending Python error's
 * text is appended to a std::runtime_error, and the error indicator is cleared before that C++
 * exception is thrown.
 */
#include "exceptions.hpp"

#include <stdexcept>
#include <string>

namespace tarnwick::exceptions {

namespace {

PyObject* create(const char* qualified, const char* doc, PyObject* base) {
  PyObject* t = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
  if (t == nullptr) {
    std::string why = "Failed to initialize new exception type.";
    PyObject* exc = PyErr_GetRaisedException();
    if (exc != nullptr) {
      if (PyObject* s = PyObject_Str(exc)) {
        if (const char* u = PyUnicode_AsUTF8(s)) why += std::string(" ") + u;
        Py_DECREF(s);
      }
      Py_DECREF(exc);
      // This also clears any error left by a failed str() or UTF-8 conversion above, so no Python
      // error stays pending while the C++ exception propagates.
      PyErr_Clear();
    }
    throw std::runtime_error(why);
  }
  return t;  // kept for the life of the process
}

}  // namespace

PyObject* haystack_error() {
  static PyObject* t = nullptr;
  if (t == nullptr) {
    t = create("tarnwick.HaystackError", "Base exception for all Haystack errors.",
               PyExc_Exception);
  }
  return t;
}

// Expands to a getter whose type is created on the first call and reused afterwards; it shares
// `create` with the hand-written getters around it.
#define TW_SUBTYPE(fn, qual, doc)                            \
  PyObject* fn() {                                            \
    static PyObject* t = nullptr;                             \
    if (t == nullptr) t = create(qual, doc, haystack_error()); \
    return t;                                                 \
  }

TW_SUBTYPE(codec_error, "tarnwick.CodecError", "Error encoding or decoding Haystack data.")
TW_SUBTYPE(filter_error, "tarnwick.FilterError", "Error parsing or evaluating a filter expression.")
TW_SUBTYPE(graph_error, "tarnwick.GraphError", "Error performing a graph operation.")
TW_SUBTYPE(auth_error, "tarnwick.AuthError", "Error during SCRAM authentication.")
TW_SUBTYPE(client_error, "tarnwick.ClientError", "Error in the Haystack client.")

#undef TW_SUBTYPE

PyObject* internal_failure() {
  static PyObject* t = nullptr;
  if (t == nullptr) {
    t = create("tarnwick.InternalFailure",
               "An unexpected failure inside the module, not caused by the caller.",
               PyExc_BaseException);
  }
  return t;
}

}  // namespace tarnwick::exceptions
