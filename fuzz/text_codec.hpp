// The round trip of a text codec: a grid (and a lone value) that reads is
// written, and what is written must read back as the same value.
#pragma once

#include "common.hpp"
#include "quillet/codecs/codec.hpp"

namespace tarnwick_fuzz {

inline void grid_round_trip(const quillet::codecs::Codec& codec, std::string_view text) {
  auto grid = codec.decode_grid(text);
  if (!grid) return;
  auto encoded = codec.encode_grid(*grid);
  if (!encoded) return;  // a value this format cannot write
  auto again = codec.decode_grid(*encoded);
  if (!again) {
    fail("written grid does not read back",
         "encoded: " + *encoded + "\nerror: " + again.error().to_string());
  }
  expect_same(*grid, *again, "grid differs after a round trip", *encoded);
}

inline void scalar_round_trip(const quillet::codecs::Codec& codec, std::string_view text) {
  auto val = codec.decode_scalar(text);
  if (!val) return;
  auto encoded = codec.encode_scalar(*val);
  if (!encoded) return;
  auto again = codec.decode_scalar(*encoded);
  if (!again) {
    fail("written value does not read back",
         "encoded: " + *encoded + "\nerror: " + again.error().to_string());
  }
  expect_same(*val, *again, "value differs after a round trip", *encoded);
}

}  // namespace tarnwick_fuzz
