/*
 * Checks the JSON4 codec: grid and scalar round trips of the input, then, for input that parses as
 * JSON, that reading the text directly gives the same value or error text as reading its parsed
 * tree, for scalars and grids.
 */
#include "quillet/codecs/json.hpp"
#include "json_roads.hpp"
#include "text_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tarnwick_fuzz::as_text(data, size);
  tarnwick_fuzz::grid_round_trip(quillet::codecs::JSON4, text);
  tarnwick_fuzz::scalar_round_trip(quillet::codecs::JSON4, text);
  using quillet::util::JsonValue;
  tarnwick_fuzz::same_outcome(
      text, [](std::string_view t) { return quillet::codecs::JSON4.decode_scalar(t); },
      [](const JsonValue& j) { return quillet::codecs::json::v4::decode_kind(j); },
      "value read differs between the text and the tree");
  tarnwick_fuzz::same_outcome(
      text, [](std::string_view t) { return quillet::codecs::JSON4.decode_grid(t); },
      [](const JsonValue& j) -> quillet::codecs::CodecResult<quillet::data::HGrid> {
        return quillet::codecs::json::v4::decode_grid_value(j);
      },
      "grid read differs between the text and the tree");
  return 0;
}
