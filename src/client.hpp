// HaystackClient, WsClient and TlsConfig, and the client run time.
#pragma once

#include <pellory/error.hpp>

#include "common.hpp"

namespace tarnwick::client {

// Each getter returns the class or function description, or null while
// the binding is not built; the module body skips null entries.
PyTypeObject* haystack_client_type();
PyTypeObject* ws_client_type();
PyTypeObject* tls_config_type();

// Raises ClientError with the error's display text.
[[noreturn]] void client_err(const pellory::ClientError& err);

}  // namespace tarnwick::client
