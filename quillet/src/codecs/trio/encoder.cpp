// Trio writer and the Trio codec.

#include <string>
#include <string_view>

#include "codecs/trio/text.hpp"
#include "quillet/codecs/trio.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/util/utf8.hpp"

namespace quillet::codecs::trio {

namespace encoder {

namespace {

// Whether every piece of a multi-line string survives the indented form: the
// reader takes a line that trims to three or more dashes as a record
// separator and a line that trims to a "//" start as a comment, even inside
// a multi-line value, so such strings are written quoted on one line.
bool indented_form_reads_back(std::string_view s) {
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    const std::string_view piece =
        detail::trim_ws(s.substr(start, nl == std::string_view::npos ? s.npos : nl - start));
    if (piece.size() >= 2 && piece[0] == '/' && piece[1] == '/') return false;
    if (piece.size() >= 3 && piece.find_first_not_of('-') == std::string_view::npos) return false;
    if (nl == std::string_view::npos) return true;
    start = nl + 1;
  }
}

// Whether the reader reads `name` back from a tag line: the name is the text
// before the first colon, trimmed, on one line that is not a comment; a
// marker's line (the name alone) must be neither empty nor a record
// separator.
bool name_reads_back(std::string_view name, bool marker) {
  if (marker && name.empty()) return false;
  if (detail::trim_ws(name).size() != name.size()) return false;
  if (name.find_first_of(":\n") != std::string_view::npos) return false;
  if (name.starts_with("//")) return false;
  return !(marker && name.size() >= 3 && name.find_first_not_of('-') == std::string_view::npos);
}

void write_indented(std::string& out, std::string_view s) {
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    out.append("\n  ");
    if (nl == std::string_view::npos) {
      out.append(s.substr(start));
      return;
    }
    out.append(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

CodecResult<std::string> encode_grid(const HGrid& grid) {
  std::string out;
  CodecError err;
  bool failed = false;
  bool first_record = true;
  for (const HDict& row : grid.rows) {
    if (!first_record) out.append("\n---\n");
    first_record = false;
    bool first_line = true;
    detail::for_each_sorted(row, [&](const std::string& name, const Kind& val) {
      if (!name_reads_back(name, val.is<kinds::Marker>())) {
        std::string msg = "tag name ";
        kinds::debug_str_to(msg, name);
        msg.append(" cannot be written as Trio");
        err = CodecError::encoding(std::move(msg));
        failed = true;
        return false;
      }
      if (!first_line) out.push_back('\n');
      first_line = false;
      out.append(name);
      if (val.is<kinds::Marker>()) return true;
      if (const std::string* s = val.str();
          s && s->find('\n') != std::string::npos && indented_form_reads_back(*s)) {
        out.push_back(':');
        write_indented(out, *s);
        return true;
      }
      out.append(": ");
      if (auto r = zinc::encode_scalar_to(out, val); !r) {
        err = std::move(r.error());
        failed = true;
        return false;
      }
      return true;
    });
    if (failed) return std::unexpected(std::move(err));
  }
  return out;
}

}  // namespace encoder

CodecResult<std::string> TrioCodec::encode_grid(const HGrid& grid) const {
  return encoder::encode_grid(grid);
}

CodecResult<HGrid> TrioCodec::decode_grid(std::string_view text) const {
  // Text from outside must be UTF-8, as for every text codec; the reader
  // itself takes whatever bytes it is given.
  if (auto bad = util::first_invalid_utf8(text)) {
    return std::unexpected(CodecError::parse("invalid UTF-8", *bad));
  }
  return parser::decode_grid(text);
}

CodecResult<std::string> TrioCodec::encode_scalar(const Kind& val) const {
  return zinc::encode_scalar(val);
}

CodecResult<Kind> TrioCodec::decode_scalar(std::string_view text) const {
  zinc::ZincParser p(detail::trim_ws(text));
  return p.parse_scalar();
}

}  // namespace quillet::codecs::trio

namespace quillet::codecs {
const trio::TrioCodec TRIO{};
}  // namespace quillet::codecs
