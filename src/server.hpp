// HaystackServer, AuthManager, HisStore, Federation and ConnectorConfig, and the server run time.
#pragma once

#include "common.hpp"

namespace tarnwick::server {

// Each getter returns the class or function description, or null while
// the binding is not built; the module body skips null entries.
PyTypeObject* haystack_server_type();
PyTypeObject* auth_manager_type();
PyTypeObject* his_store_type();
PyTypeObject* federation_type();
PyTypeObject* connector_config_type();

}  // namespace tarnwick::server
