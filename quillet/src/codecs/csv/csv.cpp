// CSV writer.

#include "quillet/codecs/csv.hpp"

#include <string>
#include <string_view>

#include "codecs/trio/text.hpp"
#include "quillet/codecs/zinc.hpp"

namespace quillet::codecs::csv {

// Always wraps the text in quotes and doubles each quote inside it: a"b becomes "a""b", and an
// empty text becomes "".
void csv_quote_to(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  while (true) {
    const size_t q = s.find('"', start);
    if (q == std::string_view::npos) {
      out.append(s.substr(start));
      break;
    }
    out.append(s.substr(start, q + 1 - start));
    out.push_back('"');
    start = q + 1;
  }
  out.push_back('"');
}

std::string csv_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  csv_quote_to(out, s);
  return out;
}

CodecResult<std::string> CsvCodec::encode_grid(const HGrid& grid) const {
  std::string out;
  // The header row holds the quoted column names, in column order.
  for (size_t i = 0; i < grid.cols.size(); ++i) {
    if (i) out.push_back(',');
    csv_quote_to(out, grid.cols[i].name);
  }
  out.push_back('\n');
  static const Kind kNull;
  std::string cell;
  for (const auto& row : grid.rows) {
    for (size_t i = 0; i < grid.cols.size(); ++i) {
      if (i) out.push_back(',');
      // A row without a value for a column gets the default Kind, encoded like any other cell. The
      // cell buffer is reused across cells, and any encode error abandons the whole grid.
      const Kind* v = row.get(grid.cols[i].name);
      cell.clear();
      if (auto r = zinc::encode_scalar_to(cell, v ? *v : kNull); !r) {
        return std::unexpected(std::move(r.error()));
      }
      csv_quote_to(out, cell);
    }
    out.push_back('\n');
  }
  return out;
}

CodecResult<HGrid> CsvCodec::decode_grid(std::string_view) const {
  return std::unexpected(CodecError::parse("CSV decode not supported", 0));
}

CodecResult<std::string> CsvCodec::encode_scalar(const Kind& val) const {
  return zinc::encode_scalar(val);
}

CodecResult<Kind> CsvCodec::decode_scalar(std::string_view text) const {
  // White space around the text is dropped, and the rest is parsed as one Zinc scalar.
  zinc::ZincParser p(trio::detail::trim_ws(text));
  return p.parse_scalar();
}

}  // namespace quillet::codecs::csv

namespace quillet::codecs {
const csv::CsvCodec CSV{};
}  // namespace quillet::codecs
