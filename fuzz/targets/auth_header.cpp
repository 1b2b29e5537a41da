/*
 * Feeds each input to the auth header parser, ignoring its result.
 */
#include "common.hpp"
#include "quillet/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quillet::auth::parse_auth_header(tarnwick_fuzz::as_text(data, size));
  return 0;
}
