// The codec registry and the shared codec error.

#include "quillet/codecs/codec.hpp"

#include <fmt/format.h>

#include <vector>

// Each codec's header declares its static instance in quillet::codecs, e.g.
//   extern const zinc::ZincCodec ZINC;
// Register a codec by including its header and adding its line below.
#include "quillet/codecs/zinc.hpp"   // ZINC   "text/zinc"
#include "quillet/codecs/trio.hpp"   // TRIO   "text/trio"
#include "quillet/codecs/csv.hpp"    // CSV    "text/csv"
#include "quillet/codecs/json.hpp"   // JSON3  "application/json;v=3", JSON4 "application/json"

namespace quillet::codecs {

std::string CodecError::to_string() const {
  switch (type) {
    case Type::Parse:
      return fmt::format("parse error at position {}: {}", pos, message);
    case Type::Encoding:
      return fmt::format("encoding error: {}", message);
    case Type::UnsupportedKind:
      return "unsupported kind for this codec";
  }
  return {};
}

namespace {

// The registered codecs; each is found under its own MIME type.
const std::vector<const Codec*>& registry() {
  static const std::vector<const Codec*> codecs = {
      &ZINC,   // quillet::codecs::ZINC   (quillet/codecs/zinc.hpp)
      &TRIO,   // quillet::codecs::TRIO   (quillet/codecs/trio.hpp)
      &CSV,    // quillet::codecs::CSV    (quillet/codecs/csv.hpp)
      &JSON3,  // quillet::codecs::JSON3  (quillet/codecs/json.hpp)
      &JSON4,  // quillet::codecs::JSON4  (quillet/codecs/json.hpp)
  };
  return codecs;
}

}  // namespace

const Codec* codec_for(std::string_view mime) {
  // Whole-text, byte-for-byte match: no trimming, case folding or parameters.
  for (const Codec* c : registry())
    if (c->mime_type() == mime) return c;
  return nullptr;
}

}  // namespace quillet::codecs
