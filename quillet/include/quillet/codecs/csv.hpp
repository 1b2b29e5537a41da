// The CSV codec: writes grids as comma-separated text (every cell the quoted
// Zinc text of its value); reading grids from CSV is refused.
#pragma once

#include <string>
#include <string_view>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::csv {

using data::HGrid;
using kinds::Kind;

// The text in double quotes, every double quote inside doubled.
std::string csv_quote(std::string_view s);
void csv_quote_to(std::string& out, std::string_view s);

class CsvCodec final : public Codec {
 public:
  std::string_view mime_type() const override { return "text/csv"; }
  // Header line of quoted column names, then one line per row of quoted Zinc
  // cells (N for a missing tag); every line ends with a line feed.
  CodecResult<std::string> encode_grid(const HGrid& grid) const override;
  // Always CodecError::Parse at 0, "CSV decode not supported".
  CodecResult<HGrid> decode_grid(std::string_view text) const override;
  // The Zinc text of the value, unquoted.
  CodecResult<std::string> encode_scalar(const Kind& val) const override;
  // Trims Unicode white space from both ends, then reads one Zinc scalar.
  CodecResult<Kind> decode_scalar(std::string_view text) const override;
};

}  // namespace quillet::codecs::csv

namespace quillet::codecs {
extern const csv::CsvCodec CSV;
}  // namespace quillet::codecs
