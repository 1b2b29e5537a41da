// The Haystack JSON codecs.
//
// Version 3 ("application/json;v=3"): scalars as type-prefixed strings
// ("n:72.5 °F", "r:id dis", "t:2024-01-01T10:00:00-05:00 New_York"), null and
// booleans plain, lists as arrays, dicts as objects, grids as objects with
// `cols`, `meta` (holding `ver` "3.0") and `rows`.
//
// Version 4 ("application/json"): strings, booleans, null, lists and dicts
// plain; every other kind an object naming its kind in `_kind` and carrying
// its parts in named members; grids with `_kind` "grid".
//
// Both read one JSON value per text (at most 127 nested levels, only blanks
// after it) and report every decoding failure as CodecError::Parse at
// position 0.  The JSON value functions below work on util::JsonValue trees;
// the `write_*` functions stream the same output straight into a writer.
#pragma once

#include <string>
#include <string_view>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/util/json_writer.hpp"

namespace quillet::codecs::json {

using data::HCol;
using data::HDict;
using data::HGrid;
using kinds::Kind;
using util::JsonValue;
using util::JsonWriter;

namespace v3 {

// A value to its JSON form.  Never fails for any kind.
CodecResult<JsonValue> encode_kind(const Kind& val);
CodecResult<JsonValue> encode_dict(const HDict& dict);
// The grid object: `cols`, `meta` (with `ver` "3.0"), `rows`.
CodecResult<JsonValue> encode_grid_value(const HGrid& grid);

// Streaming forms of the encoders (the same output, without a tree).  A
// value that cannot be written is written as null and reported: the text
// written so far should then be discarded.
CodecResult<void> write_kind(JsonWriter& w, const Kind& val);
CodecResult<void> write_dict(JsonWriter& w, const HDict& dict);
CodecResult<void> write_grid(JsonWriter& w, const HGrid& grid);

// A JSON value to a value; an object with both `meta` and `cols` is a grid.
CodecResult<Kind> decode_kind(const JsonValue& json);
CodecResult<HGrid> decode_grid_from_map(const JsonValue& obj);

// Readers of the text that follows a two-character prefix.
CodecResult<Kind> decode_number_str(std::string_view s);
CodecResult<Kind> decode_ref_str(std::string_view s);
CodecResult<Kind> decode_date_str(std::string_view s);
CodecResult<Kind> decode_time_str(std::string_view s);
CodecResult<Kind> decode_datetime_str(std::string_view s);
CodecResult<Kind> decode_coord_str(std::string_view s);
CodecResult<Kind> decode_xstr_str(std::string_view s);

class Json3Codec final : public Codec {
 public:
  std::string_view mime_type() const override { return "application/json;v=3"; }
  CodecResult<std::string> encode_grid(const HGrid& grid) const override;
  CodecResult<HGrid> decode_grid(std::string_view text) const override;
  CodecResult<std::string> encode_scalar(const Kind& val) const override;
  CodecResult<Kind> decode_scalar(std::string_view text) const override;
};

}  // namespace v3

namespace v4 {

CodecResult<JsonValue> encode_kind(const Kind& val);
CodecResult<JsonValue> encode_dict(const HDict& dict);
// The grid object: `_kind` "grid", `cols`, `meta` (only when not empty), `rows`.
CodecResult<JsonValue> encode_grid_value(const HGrid& grid);

CodecResult<void> write_kind(JsonWriter& w, const Kind& val);
CodecResult<void> write_dict(JsonWriter& w, const HDict& dict);
CodecResult<void> write_grid(JsonWriter& w, const HGrid& grid);

CodecResult<Kind> decode_kind(const JsonValue& json);
// `kind` is the text of the object's `_kind` member.
CodecResult<Kind> decode_typed(std::string_view kind, const JsonValue& obj);
// The value must be an object; its own `_kind` is not looked at.
CodecResult<HGrid> decode_grid_value(const JsonValue& json);
// The string member `field` of an object, or "missing or invalid string
// field '{}'".
CodecResult<std::string> get_str(const JsonValue& obj, std::string_view field);

class Json4Codec final : public Codec {
 public:
  std::string_view mime_type() const override { return "application/json"; }
  CodecResult<std::string> encode_grid(const HGrid& grid) const override;
  CodecResult<HGrid> decode_grid(std::string_view text) const override;
  CodecResult<std::string> encode_scalar(const Kind& val) const override;
  CodecResult<Kind> decode_scalar(std::string_view text) const override;
};

}  // namespace v4

}  // namespace quillet::codecs::json

namespace quillet::codecs {
extern const json::v3::Json3Codec JSON3;
extern const json::v4::Json4Codec JSON4;
}  // namespace quillet::codecs
