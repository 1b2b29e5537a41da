// Content negotiation: the format a request grid is read in (from
// Content-Type), the format an answer is written in (from Accept), and the
// encoding of answer grids, whole or cut into pieces for streaming.
//
// Five MIME types are known, always written exactly as below; CSV is never
// negotiated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "zelvane/error.hpp"

namespace zelvane::content {

using quillet::codecs::CodecError;
using quillet::data::HGrid;

inline constexpr std::string_view kZinc = "text/zinc";
inline constexpr std::string_view kTrio = "text/trio";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kJsonV3 = "application/json;v=3";
inline constexpr std::string_view kBinary = "application/x-haystack-binary";

// Rows per piece of a streamed answer.
inline constexpr std::size_t kStreamPieceRows = 500;

// One of the five MIME types for a request's Content-Type (Zinc when empty
// or unknown).
std::string_view normalize_content_type(std::string_view content_type);
// One of the five MIME types for a request's Accept (Zinc when empty, "*/*"
// or nothing supported is asked for).
std::string_view parse_accept(std::string_view accept);

// A whole answer body.
struct Encoded {
  std::string_view content_type;
  std::string body;
};
// An answer cut for streaming: the header bytes, then the pieces (each the
// rows of up to 500 grid rows). The binary format has no pieces.
struct EncodedStream {
  std::string_view content_type;
  std::string header;
  std::vector<std::string> pieces;
};

std::expected<Encoded, CodecError> encode_response_grid(const HGrid& grid,
                                                        std::string_view accept);
std::expected<EncodedStream, CodecError> encode_response_streaming(const HGrid& grid,
                                                                   std::string_view accept);

// The codec that reads request grids of this Content-Type (Zinc for
// anything else, binary included).
const quillet::codecs::Codec& request_codec(std::string_view content_type);
// Decodes a request body by its Content-Type; the failure is the 400
// "failed to decode request: {}".
std::expected<HGrid, error::HaystackError> decode_request(std::string_view body,
                                                          std::string_view content_type);
// The 500 "encoding error: {}" of a codec failure.
error::HaystackError encoding_error(const CodecError& e);

// Whether a header value counts: every byte a tab or visible ASCII (32-126).
bool is_visible_ascii(std::string_view value);

// Whether a request body holds nothing but ASCII white space.
bool is_blank(std::string_view body);

// An unsigned count from a request Number: the fraction cut toward zero,
// negative values and NaN give 0, values beyond the type's range its
// largest value.
std::uint64_t count_from_f64(double v);

}  // namespace zelvane::content
