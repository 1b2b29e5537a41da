// Reading JSON text into a simdjson DOM (internal to the library).
//
// The fast path is simdjson's DOM parser with the nesting limit set.  Only
// when it refuses the text does a second, slow pass (nlohmann-json's SAX
// reader) describe the fault with its line and column.  Text that the slow
// pass finds sound is read again: simdjson refuses integers beyond 64 bits
// (read as floats) and counts a value inside the deepest container as one
// more level.  Documents up to 8 MiB use the thread's own parser, which keeps
// its buffers; larger ones get a parser of their own, freed with the Document.
#pragma once

#include <simdjson.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillet::util::json_read {

inline constexpr size_t kMaxDepth = 127;

// A parsed document.  `root` stays valid while this object lives and no other
// document is parsed on the same thread.
struct Document {
  simdjson::dom::element root;
  std::unique_ptr<simdjson::dom::parser> own;  // set for one-off parsers
};

// Parses one JSON value followed only by blanks.  The error text names the
// line and column of the fault.
std::expected<Document, std::string> parse(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace quillet::util::json_read
