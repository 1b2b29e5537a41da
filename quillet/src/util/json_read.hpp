// Reading JSON text into a simdjson DOM (internal to the library).
//
// The fast path is simdjson's DOM parser with the nesting limit set.  Only
// when it refuses the text does a second, slow pass (nlohmann-json's SAX
// reader) describe the fault with its line and column.  Text that the slow
// pass finds sound is read again: simdjson refuses integers beyond 64 bits
// (read as floats) and counts a value inside the deepest container as one
// more level.
//
// Each thread keeps one parser and lends it to one Document at a time (a
// parse while the thread's parser is lent out gets a parser of its own).  The
// parser keeps its buffers between documents, so that a run of large
// documents pays for its buffers once.  The buffers are let go again when
// they would stay large for no use: after a document over kKeepLimit, and
// when a small document (up to kSmallLimit) arrives at a parser grown past
// kSmallLimit.
#pragma once

#include <simdjson.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillet::util::json_read {

inline constexpr size_t kMaxDepth = 127;
inline constexpr size_t kSmallLimit = size_t{8} << 20;
inline constexpr size_t kKeepLimit = size_t{64} << 20;

namespace detail {
struct ThreadParser;
// Gives the thread's parser back (trimming it after a huge document).
struct ReturnParser {
  void operator()(ThreadParser* t) const noexcept;
};
}  // namespace detail

// A parsed document.  `root` stays valid while this object lives.
struct Document {
  simdjson::dom::element root;
  std::unique_ptr<simdjson::dom::parser> own;  // set for one-off parsers
  std::unique_ptr<detail::ThreadParser, detail::ReturnParser> lent;  // the thread's parser
};

// Parses one JSON value followed only by blanks.  The error text names the
// line and column of the fault.
std::expected<Document, std::string> parse(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace quillet::util::json_read
