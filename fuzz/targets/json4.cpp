#include "quillet/codecs/json.hpp"
#include "text_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tarnwick_fuzz::as_text(data, size);
  tarnwick_fuzz::grid_round_trip(quillet::codecs::JSON4, text);
  tarnwick_fuzz::scalar_round_trip(quillet::codecs::JSON4, text);
  return 0;
}
