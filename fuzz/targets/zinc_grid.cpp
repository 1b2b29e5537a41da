/*
 * Any grid Zinc decodes and can encode must decode back unchanged.
 */
#include "quillet/codecs/zinc.hpp"
#include "text_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tarnwick_fuzz::as_text(data, size);
  tarnwick_fuzz::grid_round_trip(quillet::codecs::ZINC, text);
  return 0;
}
