/*
 * Chooses a wire format from the Content-Type and Accept headers and encodes or decodes grids with
 * the matching quillet codec. Both header parsers reduce their input to one of the five constants
 * in kKnown and fall back to kZinc when nothing matches. The encoders then look up a codec for
 * that type through codec_or_zinc, except for kBinary, which has its own byte encoder. The
 * streaming encoder splits the rows into pieces of kStreamPieceRows rows each. A few small helpers
 * for request bodies and numbers follow.
 */
#include "zelvane/content.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quillet/codecs/binary.hpp"
#include "quillet/codecs/zinc.hpp"

namespace zelvane::content {

namespace {

// The only media types parse_accept may return apart from its kZinc fallback; order here does not
// affect the choice.
constexpr std::string_view kKnown[] = {kZinc, kTrio, kJson, kJsonV3, kBinary};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the constant from kKnown rather than the argument, so the result does not point into the
// header text.
std::optional<std::string_view> known(std::string_view mime) {
  for (auto k : kKnown) {
    if (k == mime) return k;
  }
  return std::nullopt;
}

// ASCII-only case folding: bytes outside A–Z are compared unchanged.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A 32-bit float in the usual decimal and exponent forms, "inf",
// "infinity" and "nan" in any letter case, with an optional sign.
std::optional<float> parse_f32(std::string_view s) {
  // A lone sign such as "-" is rejected once it has been stripped.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // Only digits, one point and an exponent from here on.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  float v = 0.0f;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                   std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // On overflow or underflow the sign of the exponent decides the result: "1e50" gives infinity
  // and "1e-50" gives 0, and the sign stripped earlier is applied after that.
  if (ec == std::errc::result_out_of_range) {
    auto e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Relies on a codec being registered for kZinc: the fallback lookup is dereferenced without a
// check.
const quillet::codecs::Codec& codec_or_zinc(std::string_view mime) {
  if (const auto* c = quillet::codecs::codec_for(mime)) return *c;
  return *quillet::codecs::codec_for(kZinc);
}

}  // namespace

// A binary prefix is tested before parameters are split off. A "v=3" anywhere in a JSON type
// selects kJsonV3, so "application/json; v=3" gives kJsonV3, while an unknown type such as
// "text/csv" gives kZinc.
std::string_view normalize_content_type(std::string_view content_type) {
  std::string_view t = trim(content_type);
  if (t.empty()) return kZinc;
  if (t.starts_with(kBinary)) return kBinary;
  if (t.starts_with("application/json") && t.find("v=3") != std::string_view::npos) {
    return kJsonV3;
  }
  std::string_view main = trim(t.substr(0, t.find(';')));
  if (main == kTrio) return kTrio;
  if (main == kJson) return kJson;
  if (main == kBinary) return kBinary;
  return kZinc;
}

// Each comma-separated entry gets the weight of its first q= parameter, or 1.0 if it has none or
// the value does not parse. Entries are ordered by weight, and the first one in kKnown wins. For
// "a;q=0.5, b;q=0.9", b is tried first.
std::string_view parse_accept(std::string_view accept) {
  std::string_view t = trim(accept);
  if (t.empty() || t == "*/*") return kZinc;

  struct Entry {
    std::string_view mime;
    float weight;
  };
  std::vector<Entry> entries;
  size_t start = 0;
  // The <= lets a trailing comma yield one empty entry, which matches nothing in kKnown.
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    std::string_view raw =
        trim(t.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                             : comma - start));
    size_t semi = raw.find(';');
    std::string_view media = trim(raw.substr(0, semi));
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : raw.substr(semi + 1);

    float weight = 1.0f;
    if (semi != std::string_view::npos) {
      size_t p = 0;
      while (p <= params.size()) {
        size_t next = params.find(';', p);
        std::string_view param = trim(
            params.substr(p, next == std::string_view::npos ? std::string_view::npos : next - p));
        if (param.starts_with("q=")) {
          if (auto w = parse_f32(trim(param.substr(2)))) weight = *w;
          // Only the first q= parameter counts; later parameters of the entry are not read.
          break;
        }
        if (next == std::string_view::npos) break;
        p = next + 1;
      }
    }
    if (media == "*/*") {
      media = kZinc;
    } else if (media == kJson && raw.find("v=3") != std::string_view::npos) {
      media = kJsonV3;
    }
    entries.push_back({media, weight});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  // Stable insertion sort, highest weight first; NaN compares equal to
  // every weight, so an entry moves left only past a strictly lower one.
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && entries[j].weight > entries[j - 1].weight; --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
  for (const auto& e : entries) {
    if (auto k = known(e.mime)) return *k;
  }
  return kZinc;
}

// A binary answer keeps its bytes in a std::string body. Every other type is encoded as text by
// its codec, or by Zinc when no codec is registered for it.
std::expected<Encoded, CodecError> encode_response_grid(const HGrid& grid,
                                                        std::string_view accept) {
  std::string_view mime = parse_accept(accept);
  if (mime == kBinary) {
    auto bytes = quillet::codecs::encode_grid_binary(grid);
    if (!bytes) return std::unexpected(CodecError::encoding(bytes.error()));
    return Encoded{kBinary, std::string(bytes->begin(), bytes->end())};
  }
  auto text = codec_or_zinc(mime).encode_grid(grid);
  if (!text) return std::unexpected(std::move(text.error()));
  return Encoded{mime, std::move(*text)};
}

// The body is the header followed by the pieces in order. For binary the whole encoding sits in
// the header field and there are no pieces.
std::expected<EncodedStream, CodecError> encode_response_streaming(const HGrid& grid,
                                                                   std::string_view accept) {
  std::string_view mime = parse_accept(accept);
  if (mime == kBinary) {
    auto bytes = quillet::codecs::encode_grid_binary(grid);
    if (!bytes) return std::unexpected(CodecError::encoding(bytes.error()));
    return EncodedStream{kBinary, std::string(bytes->begin(), bytes->end()), {}};
  }
  const auto& codec = codec_or_zinc(mime);
  auto header = codec.encode_grid_header(grid);
  if (!header) return std::unexpected(std::move(header.error()));
  EncodedStream out{mime, std::move(*header), {}};
  // Rounds up: pieces of 100 rows over 250 rows reserve (250+99)/100 = 3 slots.
  out.pieces.reserve((grid.rows.size() + kStreamPieceRows - 1) / kStreamPieceRows);
  if (&codec == &quillet::codecs::ZINC) {
    // The Zinc writer matches each row to the columns in one merge pass:
    // the same text as a row at a time, without a lookup per cell.
    for (size_t i = 0; i < grid.rows.size(); i += kStreamPieceRows) {
      std::string piece;
      auto r = quillet::codecs::zinc::encode_grid_rows_to(piece, grid, i, i + kStreamPieceRows);
      if (!r) return std::unexpected(std::move(r.error()));
      out.pieces.push_back(std::move(piece));
    }
    return out;
  }
  for (size_t i = 0; i < grid.rows.size(); i += kStreamPieceRows) {
    std::string piece;
    // The last piece may be short: 250 rows in pieces of 100 give rows 200..249 here.
    size_t end = std::min(grid.rows.size(), i + kStreamPieceRows);
    for (size_t r = i; r < end; ++r) {
      auto row = codec.encode_grid_row(grid.cols, grid.rows[r]);
      if (!row) return std::unexpected(std::move(row.error()));
      piece += *row;
    }
    out.pieces.push_back(std::move(piece));
  }
  return out;
}

const quillet::codecs::Codec& request_codec(std::string_view content_type) {
  return codec_or_zinc(normalize_content_type(content_type));
}

// Any decode failure becomes a bad request whose message carries the codec's own error text.
std::expected<HGrid, error::HaystackError> decode_request(std::string_view body,
                                                          std::string_view content_type) {
  auto grid = request_codec(content_type).decode_grid(body);
  if (!grid) {
    return std::unexpected(error::HaystackError::bad_request(
        fmt::format("failed to decode request: {}", grid.error().to_string())));
  }
  return std::move(*grid);
}

error::HaystackError encoding_error(const CodecError& e) {
  return error::HaystackError::internal(fmt::format("encoding error: {}", e.to_string()));
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::uint64_t count_from_f64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

bool is_blank(std::string_view body) { return trim(body).empty(); }

}  // namespace zelvane::content
