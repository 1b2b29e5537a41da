// Decompression of outside zstd data with an upper bound on the output.
#pragma once

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quillet::util {

struct ZstdFailure {
  enum class Kind {
    Zstd,      // zstd refused the data; `message` is its error name
    TooLarge,  // the output passed the cap; `produced` is cap + 1
  };
  Kind kind;
  std::string message;
  std::size_t produced = 0;
};

// Decompresses every frame of `in` into `out` (a std::string or a byte
// vector), growing it as needed but never past cap + 1 bytes; returns the
// number of bytes produced.  Room already in `out` is used first.  The size a
// frame declares is a hint trusted only up to a multiple of the input, so a
// forged header cannot make the first allocation large.  Input that ends
// inside a frame fails with zstd's "Src size is incorrect".
template <class Buffer>
std::expected<std::size_t, ZstdFailure> zstd_decompress_bounded(ZSTD_DCtx* ctx,
                                                                std::span<const std::uint8_t> in,
                                                                std::size_t cap, Buffer& out) {
  auto zstd_failure = [](std::size_t code) {
    return std::unexpected(ZstdFailure{ZstdFailure::Kind::Zstd, ZSTD_getErrorName(code), 0});
  };
  if (const std::size_t r = ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only); ZSTD_isError(r))
    return zstd_failure(r);

  const std::size_t hard_max = cap + 1;
  std::size_t want = std::min<std::size_t>(hard_max, in.size() * 64 + 65'536);
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    // One spare byte lets the last call see the end of the frame in place.
    want = std::min<std::size_t>(
        want, static_cast<std::size_t>(std::min<unsigned long long>(declared + 1, hard_max)));
  }
  if (out.size() < want) out.resize(std::max<std::size_t>(want, 1));
  std::size_t window = std::min(out.size(), hard_max);
  std::size_t produced = 0;

  ZSTD_inBuffer src{in.data(), in.size(), 0};
  for (;;) {
    if (produced == window) {
      const std::size_t grown =
          std::min(hard_max, std::max(window * 2, window + std::size_t{65'536}));
      if (out.size() < grown) out.resize(grown);
      window = grown;
    }
    ZSTD_outBuffer dst{out.data(), window, produced};
    const std::size_t r = ZSTD_decompressStream(ctx, &dst, &src);
    if (ZSTD_isError(r)) return zstd_failure(r);
    produced = dst.pos;
    if (produced > cap)
      return std::unexpected(ZstdFailure{ZstdFailure::Kind::TooLarge, {}, produced});
    if (r == 0 && src.pos == src.size) return produced;  // last frame complete and flushed
    if (src.pos == src.size && dst.pos < dst.size)       // input ends inside a frame
      return zstd_failure(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
  }
}

}  // namespace quillet::util
