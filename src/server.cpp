#include "server.hpp"

namespace tarnwick::server {

// Not built yet: the classes and functions of this submodule land here.
PyTypeObject* haystack_server_type() { return nullptr; }
PyTypeObject* auth_manager_type() { return nullptr; }
PyTypeObject* his_store_type() { return nullptr; }
PyTypeObject* federation_type() { return nullptr; }
PyTypeObject* connector_config_type() { return nullptr; }

}  // namespace tarnwick::server
