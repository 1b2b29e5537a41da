// The SCRAM message functions of the submodule `auth`: thin wrappers over the
// stateless primitives of quillet::auth.
#include "auth.hpp"

#include <quillet/auth.hpp>

#include "exceptions.hpp"

namespace tarnwick::auth {

namespace qa = quillet::auth;

namespace {

// Copies the vector into a new Python bytes object. The allocator parameter lets vectors with any
// allocator pass.
template <class A>
py::object bytes_obj(const std::vector<uint8_t, A>& b) {
  return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                         static_cast<Py_ssize_t>(b.size())));
}

// PyTuple_Pack adds its own references to both items, so a and b may drop theirs on return.
// release hands the tuple's one reference to the caller.
PyObject* pair(py::object a, py::object b) {
  return steal(PyTuple_Pack(2, a.ptr(), b.ptr())).release().ptr();
}

PyObject* derive_credentials(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"derive_credentials()", {"password", "salt", "iterations"}, 3};
    PyObject* a[3];
    parse_args(sig, args, nargs, kwnames, a);
    std::string password = arg_str(a[0], "password");
    std::string_view salt = arg_bytes(a[1], "salt");
    uint32_t iterations = arg_u32(a[2], "iterations");
    auto cred = qa::derive_credentials(password, qa::as_bytes(salt), iterations);
    // The local copy of the password is overwritten as soon as the keys are derived.
    qa::wipe(password.data(), password.size());
    return pair(bytes_obj(cred.stored_key), bytes_obj(cred.server_key));
  });
}

PyObject* generate_nonce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"generate_nonce()", {}, 0};
    // A signature with no names gets a null argument buffer.
    parse_args(sig, args, nargs, kwnames, nullptr);
    return str_obj(qa::generate_nonce());
  });
}

PyObject* client_first_message(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"client_first_message()", {"username"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    std::string username = arg_str(a[0], "username");
    // The nonce is returned alongside the message because client_final_message needs it later.
    auto first = qa::client_first_message(username);
    return pair(new_str(first.client_nonce), new_str(first.message_b64));
  });
}

PyObject* client_final_message(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{
        "client_final_message()", {"password", "client_nonce", "server_first_b64", "username"}, 4};
    PyObject* a[4];
    parse_args(sig, args, nargs, kwnames, a);
    std::string password = arg_str(a[0], "password");
    std::string client_nonce = arg_str(a[1], "client_nonce");
    std::string server_first = arg_str(a[2], "server_first_b64");
    std::string username = arg_str(a[3], "username");
    // The caller supplies the nonce from client_first_message and the server's base64 first
    // message. The returned server signature is what the server's final message is checked
    // against.
    auto r = qa::client_final_message(password, client_nonce, server_first, username);
    // Wiped before the result is checked, so the copy is cleared on the failing path as well.
    qa::wipe(password.data(), password.size());
    // An error from the core becomes the auth exception, carrying the error's text.
    if (!r) exceptions::raise_auth(r.error().to_string());
    return pair(new_str(r->message_b64), bytes_obj(r->server_signature));
  });
}

PyObject* extract_client_nonce(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"extract_client_nonce()", {"client_first_b64"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto r = qa::extract_client_nonce(arg_str(a[0], "client_first_b64"));
    if (!r) exceptions::raise_auth(r.error().to_string());
    return str_obj(*r);
  });
}

void set_item(PyObject* dict, const char* key, py::object value) {
  // PyDict_SetItemString takes its own reference, so the value's wrapper drops its one when
  // set_item returns. A failed insert goes to throw_pending.
  if (PyDict_SetItemString(dict, key, value.ptr()) < 0) throw_pending();
}

PyObject* parse_auth_header(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"parse_auth_header()", {"header"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto r = qa::parse_auth_header(arg_str(a[0], "header"));
    if (!r) exceptions::raise_auth(r.error().to_string());
    py::object out = steal(PyDict_New());
    // One dict shape per header kind, and every dict has a type key. For hello, a missing data
    // part becomes None.
    if (auto* h = std::get_if<qa::HelloHeader>(&*r)) {
      set_item(out.ptr(), "type", new_str("hello"));
      set_item(out.ptr(), "username", new_str(h->username));
      set_item(out.ptr(), "data", h->data ? new_str(*h->data) : py::none());
    } else if (auto* s = std::get_if<qa::ScramHeader>(&*r)) {
      set_item(out.ptr(), "type", new_str("scram"));
      set_item(out.ptr(), "handshake_token", new_str(s->handshake_token));
      set_item(out.ptr(), "data", new_str(s->data));
    } else {
      // Any header that is neither hello nor scram is read as bearer through std::get.
      const auto& b = std::get<qa::BearerHeader>(*r);
      set_item(out.ptr(), "type", new_str("bearer"));
      set_item(out.ptr(), "auth_token", new_str(b.auth_token));
    }
    // release hands the dict's reference to the caller.
    return out.release().ptr();
  });
}

PyObject* format_www_authenticate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"format_www_authenticate()", {"handshake_token", "hash", "data_b64"},
                               3};
    PyObject* a[3];
    parse_args(sig, args, nargs, kwnames, a);
    // All three parts are required strs, and the hash name is passed on as given.
    std::string token = arg_str(a[0], "handshake_token");
    std::string hash = arg_str(a[1], "hash");
    std::string data = arg_str(a[2], "data_b64");
    return str_obj(qa::format_www_authenticate(token, hash, data));
  });
}

PyObject* format_auth_info(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"format_auth_info()", {"auth_token", "data_b64"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    std::string token = arg_str(a[0], "auth_token");
    std::string data = arg_str(a[1], "data_b64");
    return str_obj(qa::format_auth_info(token, data));
  });
}

// Each docstring begins with "name(args)\n--\n\n", the layout CPython reads as a text signature.
// The getters below hand out entries by fixed index, so the order here must match them.
PyMethodDef defs[] = {
    {"derive_credentials", TW_FN(derive_credentials), kFast,
     "derive_credentials(password, salt, iterations)\n--\n\n"
     "Derive SCRAM credentials from a password, salt, and iteration count.\n\n"
     "Returns (stored_key, server_key) as bytes."},
    {"generate_nonce", TW_FN(generate_nonce), kFast,
     "generate_nonce()\n--\n\nGenerate a random SCRAM nonce string."},
    {"client_first_message", TW_FN(client_first_message), kFast,
     "client_first_message(username)\n--\n\n"
     "Create the SCRAM client-first-message for a given username."},
    {"client_final_message", TW_FN(client_final_message), kFast,
     "client_final_message(password, client_nonce, server_first_b64, username)\n--\n\n"
     "Compute the client-final-message from password and server challenge.\n\n"
     "Returns (client_final_b64, server_signature_bytes)."},
    {"extract_client_nonce", TW_FN(extract_client_nonce), kFast,
     "extract_client_nonce(client_first_b64)\n--\n\n"
     "Extract the client nonce from a base64-encoded client-first-message."},
    {"parse_auth_header", TW_FN(parse_auth_header), kFast,
     "parse_auth_header(header)\n--\n\n"
     "Parse an Authorization/WWW-Authenticate header into its components.\n\n"
     "Returns a dict with a \"type\" key and, per type:\n"
     "- \"hello\": username, data\n"
     "- \"scram\": handshake_token, data\n"
     "- \"bearer\": auth_token"},
    {"format_www_authenticate", TW_FN(format_www_authenticate), kFast,
     "format_www_authenticate(handshake_token, hash, data_b64)\n--\n\n"
     "Format a WWW-Authenticate SCRAM challenge header."},
    {"format_auth_info", TW_FN(format_auth_info), kFast,
     "format_auth_info(auth_token, data_b64)\n--\n\n"
     "Format an Authentication-Info header with bearer token and data."},
};

}  // namespace

// Each getter returns one entry of defs by its fixed index; moving an entry in defs means changing
// its index here too.
PyMethodDef* derive_credentials_def() { return &defs[0]; }
PyMethodDef* generate_nonce_def() { return &defs[1]; }
PyMethodDef* client_first_message_def() { return &defs[2]; }
PyMethodDef* client_final_message_def() { return &defs[3]; }
PyMethodDef* extract_client_nonce_def() { return &defs[4]; }
PyMethodDef* parse_auth_header_def() { return &defs[5]; }
PyMethodDef* format_www_authenticate_def() { return &defs[6]; }
PyMethodDef* format_auth_info_def() { return &defs[7]; }

}  // namespace tarnwick::auth
