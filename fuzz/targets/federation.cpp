/*
 * Parses each input as federation TOML text, discarding the result.
 */
#include "common.hpp"
#include "zelvane/federation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zelvane::federation::Federation::from_toml_str(tarnwick_fuzz::as_text(data, size));
  return 0;
}
