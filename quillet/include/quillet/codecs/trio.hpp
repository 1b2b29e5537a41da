// The Trio codec: line-oriented records, one tag per line, records separated
// by lines of three or more dashes, multi-line strings indented by two spaces
// or a tab.  Single values are Zinc scalars in both directions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::trio {

using data::HDict;
using data::HGrid;
using kinds::Kind;

namespace parser {

// Reads a Trio text into a grid: one row per non-empty record, columns in
// order of first appearance (records in order, names of a record ascending),
// no meta.  Never fails: a value that is not exactly one Zinc scalar becomes
// a Str of its trimmed text.
HGrid decode_grid(std::string_view text);

// The dict of a record's (name, value) pairs set in order: a repeated name
// keeps its last value.
HDict tags_to_dict(std::vector<HDict::Entry> tags);

}  // namespace parser

namespace encoder {

// Writes each row as one record (names ascending, markers bare, multi-line
// strings indented by two spaces, other values as "name: <zinc>"), records
// joined by "\n---\n", no line feed at the end.  Fails only on a Grid value
// ("grids cannot be encoded as scalars"), with no partial text.
CodecResult<std::string> encode_grid(const HGrid& grid);

}  // namespace encoder

class TrioCodec final : public Codec {
 public:
  std::string_view mime_type() const override { return "text/trio"; }
  CodecResult<std::string> encode_grid(const HGrid& grid) const override;
  CodecResult<HGrid> decode_grid(std::string_view text) const override;
  CodecResult<std::string> encode_scalar(const Kind& val) const override;
  // Trims Unicode white space from both ends, then reads one Zinc scalar.
  CodecResult<Kind> decode_scalar(std::string_view text) const override;
};

}  // namespace quillet::codecs::trio

namespace quillet::codecs {
extern const trio::TrioCodec TRIO;
}  // namespace quillet::codecs
