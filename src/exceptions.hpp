// The module's six exception types and the mapping of library failures onto
// them.
#pragma once

#include <string_view>

#include "common.hpp"

namespace tarnwick::exceptions {

// Each returns the process-wide type object, creating it on first use.
PyObject* haystack_error();
PyObject* codec_error();
PyObject* filter_error();
PyObject* graph_error();
PyObject* auth_error();
PyObject* client_error();
// The type for unexpected internal failures at the module's exec boundary
// (derives from BaseException).
PyObject* internal_failure();

// Raise one of the module's types with the failure's display text.
[[noreturn]] inline void raise_codec(std::string_view msg) { raise(codec_error(), msg); }
[[noreturn]] inline void raise_filter(std::string_view msg) { raise(filter_error(), msg); }
[[noreturn]] inline void raise_graph(std::string_view msg) { raise(graph_error(), msg); }
[[noreturn]] inline void raise_auth(std::string_view msg) { raise(auth_error(), msg); }
[[noreturn]] inline void raise_client(std::string_view msg) { raise(client_error(), msg); }
[[noreturn]] inline void raise_haystack(std::string_view msg) { raise(haystack_error(), msg); }

}  // namespace tarnwick::exceptions
