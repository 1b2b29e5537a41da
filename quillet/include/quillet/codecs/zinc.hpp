// The Zinc codec: writer, value reader and grid reader.
//
// Zinc is the default text format of the system.  The writer functions build
// their text in one growing buffer; each has an `_to` form that appends to a
// caller's string (on failure the caller's string holds a partial text and
// should be discarded).  `ZincParser` reads Zinc scalar syntax over a borrowed
// text with a public byte position; `decode_grid` reads whole grids.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::zinc {

using data::HCol;
using data::HDict;
using data::HGrid;
using kinds::Kind;

// ---------------------------------------------------------------------------
// Writer

// The text with its eight escapes (\\ \" \n \r \t \$ \b \f), no quotes around.
std::string escape_str(std::string_view s);
void escape_str_to(std::string& out, std::string_view s);

// The Zinc text of one value; a Grid at any depth fails with
// CodecError::Encoding "grids cannot be encoded as scalars".
CodecResult<std::string> encode_scalar(const Kind& val);
// Appends the Zinc text of one value to `out`.
CodecResult<void> encode_scalar_to(std::string& out, const Kind& val);

// Meta items in name order on one line: markers bare, others name:value.
CodecResult<std::string> encode_meta(const HDict& meta);
CodecResult<void> encode_meta_to(std::string& out, const HDict& meta);

// The whole grid text (version line, column line, row lines, final LF).
CodecResult<std::string> encode_grid(const HGrid& grid);
CodecResult<void> encode_grid_to(std::string& out, const HGrid& grid);

// The version line and the column line, each ended by a line feed.
CodecResult<std::string> encode_grid_header(const HGrid& grid);
CodecResult<void> encode_grid_header_to(std::string& out, const HGrid& grid);

// One row line for the given columns, ended by a line feed.
CodecResult<std::string> encode_grid_row(std::span<const HCol> cols, const HDict& row);
CodecResult<void> encode_grid_row_to(std::string& out, std::span<const HCol> cols,
                                     const HDict& row);

// Why a value (at any depth) or a tag name cannot be written as Zinc text
// that the reader reads back as the same; none when it can.  The writer
// fails with the same message (CodecError::Encoding).
std::optional<std::string> check_writable(const Kind& val);
std::optional<std::string> check_name(std::string_view name);

// The row lines of rows [first, last) of the grid for its columns, appended:
// the same text that those rows take in encode_grid, without looking each
// column up in each row.
CodecResult<void> encode_grid_rows_to(std::string& out, const HGrid& grid, size_t first,
                                      size_t last);

// ---------------------------------------------------------------------------
// Value reader

// Reads Zinc values from `input`, a borrowed UTF-8 text, starting at byte
// `pos`.  Every failure is CodecError::Parse with a byte position into
// `input`.  Lists and dicts nest at most `kMaxDepth` levels deep; deeper
// input fails with "maximum nesting depth exceeded".  Bytes that are not
// valid UTF-8 fail with "invalid UTF-8" wherever a value would take them.
class ZincParser {
 public:
  static constexpr size_t kMaxDepth = 100;

  std::string_view input;
  size_t pos = 0;

  explicit ZincParser(std::string_view text) : input(text) {}

  // Skips blanks and reads one value; `Null` at the end of the text.
  CodecResult<Kind> read_val();
  // read_val into `out` (in place); on failure `out` holds some value.
  CodecResult<void> read_val_into(Kind& out);
  // read_val, then blanks; anything left is "unexpected trailing input: {}".
  CodecResult<Kind> parse_scalar();

  // Advances over blanks (space and tab).
  void skip_spaces();
  // The character at `pos`, advancing over it; none at the end (or at an
  // invalid UTF-8 sequence, which is not consumed).
  std::optional<char32_t> consume();
  // Advances one byte when the byte at `pos` is the ASCII character `c`.
  bool consume_if(char c);
  // The character at `pos` without advancing (none at the end).
  std::optional<char32_t> peek() const;
  // The character after the one at `pos` (none at the end).
  std::optional<char32_t> peek_ahead() const;
  // Whether the character `ahead` characters after the one at `pos` (1 or 2)
  // is alphanumeric.
  bool is_alpha_at(size_t ahead) const;
  bool at_end() const { return pos >= input.size(); }

  // A run of name characters (possibly empty), as a slice of the input.
  std::string_view read_id();
  // A run of ASCII digits and '_' without the underscores; "expected digits"
  // when empty.
  CodecResult<std::string> read_digits();

  // The single forms; each is called with `pos` on the form's first character.
  CodecResult<std::string> read_str();
  CodecResult<kinds::Uri> read_uri();
  CodecResult<kinds::HRef> read_ref();
  CodecResult<kinds::Symbol> read_symbol();
  CodecResult<kinds::Coord> read_coord();
  CodecResult<kinds::List> read_list();
  CodecResult<HDict> read_dict();
  // The time text at `pos` ("HH:MM", optional ":SS", optional fraction), as a
  // slice of the input.
  CodecResult<std::string_view> read_time_str();

 private:
  size_t depth_ = 0;

  CodecResult<void> read_number_into(Kind& out);
  CodecResult<void> read_date_or_datetime_into(Kind& out);
  CodecResult<void> read_time_into(Kind& out);
  CodecResult<void> read_identifier_into(Kind& out);
  void read_unit_into(std::optional<std::string>& unit);
  CodecResult<void> read_str_into(std::string& out);
  CodecResult<void> read_uri_into(std::string& out);
  CodecResult<void> read_ref_into(kinds::HRef& out);
  CodecResult<void> read_list_into(kinds::List& out);
  CodecResult<void> read_dict_into(HDict& out);
};

// ---------------------------------------------------------------------------
// Grid reader

// Reads a Zinc grid.  Positions of value errors count from the start of the
// trimmed first line (grid meta) or the trimmed cell (columns, rows).  Text
// that is not valid UTF-8 fails with "invalid UTF-8" at the offset of the
// first bad byte in the whole text.
CodecResult<HGrid> decode_grid(std::string_view text);

// Cuts one line into cells at commas outside strings, URIs and brackets.
// The cells are slices of `line`, untrimmed.
std::vector<std::string_view> split_csv_aware(std::string_view line);
void split_csv_aware(std::string_view line, std::vector<std::string_view>& cells);

// Meta items ("a b:1 c:\"x\"") from the parser's position to the end of the
// text or the first item that starts with no name character.
CodecResult<HDict> parse_inline_meta(ZincParser& p);

// ---------------------------------------------------------------------------
// Codec

class ZincCodec final : public Codec {
 public:
  std::string_view mime_type() const override { return "text/zinc"; }
  CodecResult<std::string> encode_grid(const HGrid& grid) const override;
  CodecResult<HGrid> decode_grid(std::string_view text) const override;
  CodecResult<std::string> encode_scalar(const Kind& val) const override;
  // Trims Unicode white space from both ends, then parse_scalar.
  CodecResult<Kind> decode_scalar(std::string_view text) const override;
  CodecResult<std::string> encode_grid_header(const HGrid& grid) const override;
  CodecResult<std::string> encode_grid_row(std::span<const HCol> cols,
                                           const HDict& row) const override;
};

// Module paths of the writer and the reader.
namespace encoder {
using zinc::encode_grid;
using zinc::encode_grid_header;
using zinc::encode_grid_row;
using zinc::encode_meta;
using zinc::encode_scalar;
using zinc::escape_str;
}  // namespace encoder
namespace parser {
using zinc::decode_grid;
using zinc::parse_inline_meta;
using zinc::split_csv_aware;
using zinc::ZincParser;
}  // namespace parser

}  // namespace quillet::codecs::zinc

namespace quillet::codecs {
extern const zinc::ZincCodec ZINC;
}  // namespace quillet::codecs
