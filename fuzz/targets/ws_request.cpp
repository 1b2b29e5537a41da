/*
 * Reads arbitrary text as a WebSocket request; only crashes count.
 */
#include "common.hpp"
#include "zelvane/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zelvane::ws::read_request(tarnwick_fuzz::as_text(data, size));
  return 0;
}
