// A request body as the server reads it: the first byte picks the
// Content-Encoding and the Content-Type, the rest is the body.
#include "common.hpp"
#include "zelvane/app.hpp"
#include "zelvane/content.hpp"

namespace {

constexpr std::string_view kEncodings[] = {"", "gzip", "deflate", "zstd", "br", "identity"};
constexpr std::string_view kTypes[] = {
    "text/zinc", "application/json", "application/json;v=3", "text/trio",
    "text/zinc; charset=iso-8859-1", "application/json; charset=\"utf-8\"",
    "application/x-haystack-binary", "text/zinc; charset=koi8-r"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  // The low nibble picks the encoding and the high nibble the type; e.g. pick 0x23 gives "zstd" (3
  // % 6) and "application/json;v=3" (2 % 8).
  std::string_view enc = kEncodings[(pick & 0x0F) % std::size(kEncodings)];
  std::string_view type = kTypes[(pick >> 4) % std::size(kTypes)];
  auto text = zelvane::app::decode_body(std::string(tarnwick_fuzz::as_text(data + 1, size - 1)),
                                        enc, type);
  if (!text) {
    // A refused body must report 400 or 413; any other status aborts the run.
    if (text.error().status != 400 && text.error().status != 413) {
      tarnwick_fuzz::fail("body refused with an unexpected status", text.error().message);
    }
    return 0;
  }
  // An accepted body, once decoded, must not exceed kBodyLimit.
  if (text->size() > zelvane::app::kBodyLimit) tarnwick_fuzz::fail("body beyond the limit");
  (void)zelvane::content::decode_request(*text, type);
  return 0;
}
