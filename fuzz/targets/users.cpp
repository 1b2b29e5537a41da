/*
 * Parses arbitrary text as a users file; only crashes count.
 */
#include "common.hpp"
#include "zelvane/auth/users.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zelvane::auth::users::load_users_from_str(tarnwick_fuzz::as_text(data, size));
  return 0;
}
