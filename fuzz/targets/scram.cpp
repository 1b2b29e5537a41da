// The SCRAM messages a server reads from a client: the first message (for
// its nonce) and the final one, checked against a fixed handshake.
#include "common.hpp"
#include "quillet/auth.hpp"

namespace auth = quillet::auth;

namespace {

const auth::ScramHandshake& handshake() {
  static const auth::ScramHandshake hs = [] {
    const uint8_t salt[] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto creds = auth::derive_credentials("secret", auth::ByteView(salt, sizeof salt), 1);
    return auth::server_first_message("user", "clientnonce", creds).handshake;
  }();
  return hs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tarnwick_fuzz::as_text(data, size);
  (void)auth::extract_client_nonce(text);
  (void)auth::server_verify_final(handshake(), text);
  (void)auth::parse_scram_param(text, "r=");
  return 0;
}
