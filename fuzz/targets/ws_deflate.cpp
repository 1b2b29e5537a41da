// Raw-deflate frames: what inflates must deflate and inflate back to the
// same text.
#include "common.hpp"
#include "zelvane/ws.hpp"

namespace ws = zelvane::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = ws::decompress_deflate(tarnwick_fuzz::as_text(data, size));
  // Only inputs that inflate to text are checked; anything else is not a finding.
  if (!text) return 0;
  auto payload = ws::maybe_compress_response(*text);
  // A payload left as text must carry exactly the inflated text.
  if (payload.kind == ws::WsPayload::Kind::Text) {
    if (payload.data != *text) tarnwick_fuzz::fail("uncompressed frame changed its text");
    return 0;
  }
  // A compressed payload must inflate again, and to exactly the first inflated text.
  auto again = ws::decompress_deflate(payload.data);
  if (!again) tarnwick_fuzz::fail("written frame does not inflate", again.error());
  if (*again != *text) tarnwick_fuzz::fail("frame text differs after a round trip");
  return 0;
}
