/*
 * Round-trips binary dicts: an input that decodes and re-encodes must decode again to the same
 * dict, or the run aborts.
 */
#include "common.hpp"
#include "quillet/codecs/hbf.hpp"

namespace hbf = quillet::codecs::hbf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Leap-second nanoseconds are compared modulo one second here.
  tarnwick_fuzz::leap_seconds_reduced = true;
  auto first = hbf::decode_dict(hbf::ByteView(data, size));
  if (!first) return 0;
  auto encoded = hbf::encode_dict(*first);
  if (!encoded) return 0;
  auto again = hbf::decode_dict(hbf::ByteView(*encoded));
  if (!again) {
    tarnwick_fuzz::fail("written dict does not read back", again.error().to_string());
  }
  tarnwick_fuzz::expect_same(*first, *again, "dict differs after a round trip",
                             std::to_string(encoded->size()) + " bytes");
  return 0;
}
