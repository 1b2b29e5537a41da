// The Zinc grid reader: lines, cells, meta, and the codec's reading side.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bit i set when byte i of the 16 from `p` (at most `n` of them) matters to
// the cell splitter.
inline uint32_t special_bits(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(eq('"'), eq('`')), _mm_or_si128(eq('\\'), eq(','))),
        _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('('), eq(')')), _mm_or_si128(eq('['), eq(']'))),
                     _mm_or_si128(eq('{'), eq('}'))));
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
  }
#endif
  uint32_t bits = 0;
  const size_t k = n < 16 ? n : 16;
  for (size_t i = 0; i < k; ++i)
    bits |= static_cast<uint32_t>(kSplit.special[static_cast<unsigned char>(p[i])]) << i;
  return bits;
}

// The cell splitter's walk over a line.  Strings and URIs are quoted regions
// at every bracket depth; a backslash escapes the next character inside and
// outside them.  Brackets count only outside quoted regions, and a comma
// splits only at depth 0.  Calls on_split(i) for each splitting comma at
// byte i; only the special bytes are visited, sixteen bytes at a time.
struct CellScan {
  size_t escaped_to = 0;  // bytes before this one are escaped (passed over)
  char quote = 0;         // the closing quote of the open quoted region
  long depth = 0;

  template <class OnSplit>
  void run(std::string_view line, OnSplit&& on_split) {
    const char* const data = line.data();
    const size_t n = line.size();
    for (size_t base = 0; base < n; base += 16) {
      uint32_t bits = special_bits(data + base, n - base);
      while (bits) {
        const size_t i = base + static_cast<size_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        if (i < escaped_to) continue;
        const char c = data[i];
        if (quote) {
          if (c == quote)
            quote = 0;
          else if (c == '\\')
            escaped_to = i + 2;
          continue;
        }
        switch (c) {
          case ',':
            if (depth == 0) on_split(i);
            break;
          case '"':
          case '`':
            quote = c;
            break;
          case '\\':
            escaped_to = i + 2;
            break;
          case '(':
          case '[':
          case '{':
            ++depth;
            break;
          default:  // ) ] }
            --depth;
            break;
        }
      }
    }
  }
};

// Whether the splitter would take `text` as one whole cell and leave it in
// its starting state (no open quote, bracket or escape).
bool whole_cell(std::string_view text) {
  CellScan scan;
  bool split = false;
  scan.run(text, [&](size_t) { split = true; });
  return !split && scan.quote == 0 && scan.depth == 0 && scan.escaped_to <= text.size();
}

// Reads a row line's cells in line order straight from the line, without
// cutting it first: the value of cell c goes to vals[c] and has[c] tells
// whether the cell is present (for the cells read).  Only the plain shape is taken: cells
// separated by commas, each blank, "N" or one value with blanks (space, tab)
// around it.  Anything else (an error, other white space, text after a value)
// returns false, and the general reader takes the line.  Values that hold
// brackets, quotes or commas of their own are checked to span exactly the
// cell that the splitter would cut, so both readers see the same cells.
// Returns the number of cells read (at most ncols), or none.
std::optional<size_t> read_row_direct(std::string_view line, size_t ncols,
                                      std::vector<Kind>& vals, std::vector<uint8_t>& has) {
  ZincParser p(line);
  const size_t n = line.size();
  size_t c = 0;
  while (c < ncols) {
    skip_blanks(line, p.pos);
    const size_t start = p.pos;
    bool present = false;
    if (start < n && line[start] != ',') {
      size_t after = start + 1;
      if (line[start] == 'N') skip_blanks(line, after);
      if (line[start] == 'N' && (after == n || line[after] == ',')) {
        p.pos = after;  // "N" alone: an absent cell
      } else {
        Kind& v = vals[c];
        if (!p.read_val_into(v)) return std::nullopt;
        // A unit takes any non-ASCII character, white space too, which the
        // splitter would have trimmed off the cell.
        const std::string_view span = line.substr(start, p.pos - start);
        if (trim_white(span).size() != span.size()) return std::nullopt;
        switch (v.tag()) {
          case kinds::Tag::List:
          case kinds::Tag::Dict:
          case kinds::Tag::XStr:
          case kinds::Tag::Coord:
            if (!whole_cell(span)) return std::nullopt;
            break;
          default:
            break;
        }
        present = true;
        skip_blanks(line, p.pos);
      }
    }
    has[c++] = present;
    if (p.pos >= n) break;
    if (line[p.pos] != ',') return std::nullopt;
    ++p.pos;
  }
  return c;
}

}  // namespace

void split_csv_aware(std::string_view line, std::vector<std::string_view>& cells) {
  // A cell is a contiguous slice of the line: every character but the
  // separating commas belongs to some cell.
  cells.clear();
  size_t start = 0;
  CellScan scan;
  scan.run(line, [&](size_t i) {
    cells.emplace_back(line.data() + start, i - start);
    start = i + 1;
  });
  cells.emplace_back(line.data() + start, line.size() - start);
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
  std::vector<Kind> vals;         // a row's values in column order
  std::vector<uint8_t> has;       // which of `vals` are present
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
        // At most one row per line that is left; the reservation is also
        // held to a quarter of the bytes left, so that a text of blank lines
        // reserves little.
        if (at < n) {
          size_t lines = 0;
          for (const char* q = text.data() + at, *e = text.data() + n;
               (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(e - q))));
               ++q)
            ++lines;
          grid.rows.reserve(std::min(lines + 1, (n - at) / 4));
        }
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
        if (vals.size() != ncols) {
          vals.resize(ncols);
          has.resize(ncols);
        }
        if (const auto read = read_row_direct(line, ncols, vals, has)) {
          const size_t m = *read;
          // Entries in name order; a column that shares its name with the
          // one before it replaces that value (the later wins).
          std::vector<HDict::Entry> entries;
          uint32_t last_group = UINT32_MAX;
          auto take = [&](uint32_t c) {
            if (group[c] != last_group) {
              entries.emplace_back(grid.cols[c].name, std::move(vals[c]));
              last_group = group[c];
            } else {
              entries.back().second = std::move(vals[c]);
            }
          };
          size_t count = 0;
          for (size_t c = 0; c < m; ++c) count += has[c];
          entries.reserve(count);
          if (m == ncols) {
            for (const uint32_t c : order)
              if (has[c]) take(c);
          } else {
            // A short row: order only its own cells, so that a wide grid of
            // short rows costs no more than its text.
            present.clear();
            for (uint32_t c = 0; c < m; ++c)
              if (has[c]) present.push_back(c);
            std::sort(present.begin(), present.end(),
                      [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
            for (const uint32_t c : present) take(c);
          }
          grid.rows.push_back(HDict::from_entries(std::move(entries)));
          break;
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
