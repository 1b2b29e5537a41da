// The SCRAM message functions.
#pragma once

#include "common.hpp"

namespace tarnwick::auth {

// Each getter returns the class or function description, or null while
// the binding is not built; the module body skips null entries.
PyMethodDef* derive_credentials_def();
PyMethodDef* generate_nonce_def();
PyMethodDef* client_first_message_def();
PyMethodDef* client_final_message_def();
PyMethodDef* extract_client_nonce_def();
PyMethodDef* parse_auth_header_def();
PyMethodDef* format_www_authenticate_def();
PyMethodDef* format_auth_info_def();

}  // namespace tarnwick::auth
