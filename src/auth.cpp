#include "auth.hpp"

namespace tarnwick::auth {

// Not built yet: the classes and functions of this submodule land here.
PyMethodDef* derive_credentials_def() { return nullptr; }
PyMethodDef* generate_nonce_def() { return nullptr; }
PyMethodDef* client_first_message_def() { return nullptr; }
PyMethodDef* client_final_message_def() { return nullptr; }
PyMethodDef* extract_client_nonce_def() { return nullptr; }
PyMethodDef* parse_auth_header_def() { return nullptr; }
PyMethodDef* format_www_authenticate_def() { return nullptr; }
PyMethodDef* format_auth_info_def() { return nullptr; }

}  // namespace tarnwick::auth
