/*
 * Builds the error answers: a debug string for HaystackError, and an error grid whose meta has an
 * err marker and a dis message. The grid is sent as Zinc when that codec is registered and encodes
 * it; otherwise the answer is plain text.
 */
#include "zelvane/error.hpp"

#include <fmt/format.h>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"

namespace zelvane::error {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Marker;

std::string HaystackError::debug() const {
  std::string out = "HaystackError { message: ";
  quillet::kinds::debug_str_to(out, message);
  out += fmt::format(", status: {} }}", status);
  return out;
}

HGrid error_grid(std::string_view message) {
  HGrid g;
  g.meta.set("err", Kind(Marker{}));
  g.meta.set("dis", Kind(std::string(message)));
  return g;
}

// The status is kept on both paths; only the body and its content type change on fallback.
ErrorBody error_body(const HaystackError& err) {
  const auto* zinc = quillet::codecs::codec_for("text/zinc");
  if (zinc != nullptr) {
    auto text = zinc->encode_grid(error_grid(err.message));
    if (text) return {err.status, "text/zinc", std::move(*text)};
  }
  return {err.status, "text/plain", fmt::format("Error: {}", err.message)};
}

}  // namespace zelvane::error
