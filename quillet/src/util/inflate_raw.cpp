/*
 * Inflates raw deflate data, with no zlib or gzip header, into at most cap bytes, cutting silently
 * at cap, then requires valid UTF-8.
 */
#include "quillet/util/inflate_raw.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "quillet/util/utf8.hpp"

namespace quillet::util {

std::expected<std::string, std::string> inflate_raw_utf8(std::string_view bytes, std::size_t cap) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(std::string("inflate init failed"));
  // Runs inflateEnd on every return after a successful init.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  std::string out;
  std::array<char, 32 * 1024> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buf.size() - zs.avail_out;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      return std::unexpected(std::string(zs.msg != nullptr ? zs.msg : "corrupt deflate data"));
    }
    // out never exceeds cap here, so room cannot wrap.
    const std::size_t room = cap - out.size();
    out.append(buf.data(), std::min(produced, room));
    if (out.size() >= cap) break;  // cut here, no error
    if (rc == Z_STREAM_END) break;
    // No output while input is spent or zlib makes no progress means the final block never came.
    if (produced == 0 && (zs.avail_in == 0 || rc == Z_BUF_ERROR)) {
      return std::unexpected(std::string("truncated deflate data"));
    }
  }
  // The cut output is checked too, so a cap splitting a multi-byte character fails here.
  if (!is_valid_utf8(out)) return std::unexpected(std::string("inflated data is not valid UTF-8"));
  return out;
}

}  // namespace quillet::util
