#include "client.hpp"

namespace tarnwick::client {

// Not built yet: the classes and functions of this submodule land here.
PyTypeObject* haystack_client_type() { return nullptr; }
PyTypeObject* ws_client_type() { return nullptr; }
PyTypeObject* tls_config_type() { return nullptr; }

}  // namespace tarnwick::client
