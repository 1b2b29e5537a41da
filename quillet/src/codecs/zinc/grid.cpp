// The Zinc grid reader: lines, cells, meta, and the codec's reading side.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codecs/zinc/chars.hpp"
#include "quillet/codecs/zinc.hpp"

namespace quillet::codecs::zinc {

using namespace detail;  // NOLINT

namespace {

// Bytes that matter to the cell splitter.
struct SplitTable {
  bool special[256] = {};
  constexpr SplitTable() {
    for (char c : std::string_view("\"`\\()[]{},")) special[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SplitTable kSplit;

std::unexpected<CodecError> fail(std::string msg, size_t pos) {
  return std::unexpected(CodecError::parse(std::move(msg), pos));
}

// The first failure among a row's cells, in line order.
CodecError first_cell_error(const std::vector<std::string_view>& cells, size_t m) {
  for (size_t i = 0; i < m; ++i) {
    const std::string_view cell = trim_white(cells[i]);
    if (cell.empty() || (cell.size() == 1 && cell[0] == 'N')) continue;
    ZincParser p(cell);
    auto v = p.read_val();
    if (!v) return std::move(v.error());
  }
  return CodecError::parse("internal error", 0);  // not reached
}

}  // namespace

void split_csv_aware(std::string_view line, std::vector<std::string_view>& cells) {
  // A cell is a contiguous slice of the line: every character but the
  // separating commas belongs to some cell.  Strings and URIs are quoted
  // regions at every bracket depth; a backslash escapes the next character
  // inside and outside them.  Brackets count only outside quoted regions,
  // and a comma splits only at depth 0.
  cells.clear();
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* p = begin;
  const char* start = begin;
  long depth = 0;
  // Past a quoted region: just after its closing quote, or the end.
  auto skip_quoted = [&](char close) {
    ++p;
    while (p < end) {
      const char c = *p;
      if (c == close) {
        ++p;
        return;
      }
      p += (c == '\\' && end - p > 1) ? 2 : 1;
    }
  };
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kSplit.special[c]) {
      ++p;
      continue;
    }
    switch (c) {
      case ',':
        if (depth == 0) {
          cells.emplace_back(start, static_cast<size_t>(p - start));
          start = p + 1;
        }
        ++p;
        break;
      case '"':
        skip_quoted('"');
        break;
      case '`':
        skip_quoted('`');
        break;
      case '\\':
        p += end - p > 1 ? 2 : 1;
        break;
      case '(':
      case '[':
      case '{':
        ++depth;
        ++p;
        break;
      default:  // ) ] }
        --depth;
        ++p;
        break;
    }
  }
  cells.emplace_back(start, static_cast<size_t>(end - start));
}

std::vector<std::string_view> split_csv_aware(std::string_view line) {
  std::vector<std::string_view> cells;
  split_csv_aware(line, cells);
  return cells;
}

CodecResult<HDict> parse_inline_meta(ZincParser& p) {
  std::vector<HDict::Entry> entries;
  for (;;) {
    p.skip_spaces();
    if (p.at_end()) break;
    const std::string_view name = p.read_id();
    if (name.empty()) break;  // the rest of the text is not meta
    p.skip_spaces();
    if (p.consume_if(':')) {
      auto v = p.read_val();
      if (!v) return std::unexpected(std::move(v.error()));
      entries.emplace_back(std::string(name), std::move(*v));
    } else {
      entries.emplace_back(std::string(name), Kind(kinds::Marker{}));
    }
    p.skip_spaces();
  }
  return HDict::from_entries(std::move(entries));
}

CodecResult<HGrid> decode_grid(std::string_view text) {
  // Every value is read from valid UTF-8; a bad byte anywhere is refused
  // up front, at its offset in the whole text.
  if (auto bad = util::first_invalid_utf8(text)) return fail("invalid UTF-8", *bad);

  HGrid grid;
  enum class Stage { Version, Columns, Rows } stage = Stage::Version;
  std::vector<std::string_view> cells;
  std::vector<uint32_t> order;    // column indexes in name order
  std::vector<uint32_t> rank;     // each column's place in `order`
  std::vector<uint32_t> present;  // a short row's non-empty cells
  std::vector<uint32_t> group;    // the first rank of each column's name
  bool no_columns = false;

  size_t at = 0;
  const size_t n = text.size();
  while (at <= n) {
    const char* nl =
        at < n ? static_cast<const char*>(std::memchr(text.data() + at, '\n', n - at)) : nullptr;
    const size_t end = nl ? static_cast<size_t>(nl - text.data()) : n;
    const std::string_view line = trim_white(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with("//")) continue;

    switch (stage) {
      case Stage::Version: {
        if (!line.starts_with("ver:")) {
          std::string msg = "expected 'ver:' header, got: ";
          debug_text_to(msg, line);
          return fail(std::move(msg), 0);
        }
        ZincParser p(line);
        const size_t sp = line.find(' ');
        p.pos = sp == std::string_view::npos ? line.size() : sp;
        p.skip_spaces();
        if (!p.at_end()) {
          auto meta = parse_inline_meta(p);
          if (!meta) return std::unexpected(std::move(meta.error()));
          grid.meta = std::move(*meta);
        }
        stage = Stage::Columns;
        break;
      }
      case Stage::Columns: {
        stage = Stage::Rows;
        if (line == "empty") {
          no_columns = true;
          break;
        }
        split_csv_aware(line, cells);
        for (std::string_view raw : cells) {
          const std::string_view cell = trim_white(raw);
          if (cell.empty()) continue;
          ZincParser p(cell);
          HCol col(std::string(p.read_id()));
          p.skip_spaces();
          if (!p.at_end()) {
            auto meta = parse_inline_meta(p);
            if (!meta) return std::unexpected(std::move(meta.error()));
            col.meta = std::move(*meta);
          }
          grid.cols.push_back(std::move(col));
        }
        break;
      }
      case Stage::Rows: {
        const size_t ncols = grid.cols.size();
        if (no_columns || ncols == 0) {
          grid.rows.emplace_back();
          break;
        }
        if (order.size() != ncols) {
          // The columns in name order (ties in grid order), so that each row
          // is built in its final sorted order without a sort per row.
          order.resize(ncols);
          for (size_t i = 0; i < ncols; ++i) order[i] = static_cast<uint32_t>(i);
          std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return grid.cols[a].name < grid.cols[b].name;
          });
          rank.resize(ncols);
          group.resize(ncols);
          for (size_t k = 0; k < ncols; ++k) {
            rank[order[k]] = static_cast<uint32_t>(k);
            // Columns of one name share the rank of the first of them.
            const bool same = k > 0 && grid.cols[order[k]].name == grid.cols[order[k - 1]].name;
            group[order[k]] = same ? group[order[k - 1]] : static_cast<uint32_t>(k);
          }
        }
        split_csv_aware(line, cells);
        const size_t m = cells.size() < ncols ? cells.size() : ncols;
        // Cells are read in column-name order so that the row is built in
        // its final order; when one fails, the first failure in line order
        // is the one reported.
        size_t count = 0;
        for (size_t i = 0; i < m; ++i) {
          const std::string_view cell = trim_white(cells[i]);
          const bool absent = cell.empty() || (cell.size() == 1 && cell[0] == 'N');
          cells[i] = absent ? std::string_view() : cell;
          count += !absent;
        }
        // Entries are built in place in name order; a column that shares its
        // name with the one before it replaces that value (the later wins).
        std::vector<HDict::Entry> entries;
        entries.reserve(count);
        uint32_t last_group = UINT32_MAX;
        auto read_cell = [&](uint32_t c) -> bool {
          ZincParser p(cells[c]);
          if (group[c] != last_group) {
            entries.emplace_back(grid.cols[c].name, Kind());
            last_group = group[c];
          }
          return p.read_val_into(entries.back().second).has_value();
        };
        if (m == ncols) {
          // The non-empty cells in name order, gathered without branches
          // (empty cells are common and unpredictable).
          present.resize(ncols);
          size_t k = 0;
          for (const uint32_t c : order) {
            present[k] = c;
            k += !cells[c].empty();
          }
          for (size_t i = 0; i < k; ++i)
            if (!read_cell(present[i])) return std::unexpected(first_cell_error(cells, m));
        } else {
          // A short row: order only its own cells, so that a wide grid of
          // short rows costs no more than its text.
          present.clear();
          for (uint32_t i = 0; i < m; ++i)
            if (!cells[i].empty()) present.push_back(i);
          std::sort(present.begin(), present.end(),
                    [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
          for (const uint32_t c : present)
            if (!read_cell(c)) return std::unexpected(first_cell_error(cells, m));
        }
        HDict row = HDict::from_entries(std::move(entries));
        grid.rows.push_back(std::move(row));
        break;
      }
    }
  }
  return grid;
}

// ---------------------------------------------------------------------------

CodecResult<HGrid> ZincCodec::decode_grid(std::string_view text) const {
  return zinc::decode_grid(text);
}

CodecResult<Kind> ZincCodec::decode_scalar(std::string_view text) const {
  ZincParser p(trim_white(text));
  return p.parse_scalar();
}

}  // namespace quillet::codecs::zinc
