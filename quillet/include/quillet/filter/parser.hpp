// The recursive-descent parser of Haystack filter text.
//
// Grammar (loosest first): or-level, and-level, term.  Values after a
// comparison operator are Zinc scalars read by the Zinc value reader.  The
// or- and and-levels each count one nesting level; more than
// FilterParser::kMaxDepth fails ("filter expression exceeds maximum nesting
// depth"), so 49 nested pairs of parentheses parse and the 50th fails.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "quillet/filter/ast.hpp"

namespace quillet::filter::parser {

using ast::FilterError;
using ast::FilterNode;
using ast::Path;

template <class T>
using FilterResult = std::expected<T, FilterError>;

// Parses a whole filter text; the only way in.
FilterResult<FilterNode> parse_filter(std::string_view text);

// The state of one parse (borrowed text, byte position, nesting depth).
class FilterParser {
 public:
  static constexpr size_t kMaxDepth = 100;

  explicit FilterParser(std::string_view text) : text_(text) {}

  // The whole text: blanks, or-level, blanks, end.
  FilterResult<FilterNode> parse();

  FilterResult<FilterNode> parse_cond_or();
  FilterResult<FilterNode> parse_cond_and();
  FilterResult<FilterNode> parse_term();
  // One name (ASCII letter, then letters, digits, '_'), or none.
  std::optional<std::string_view> read_name();
  // Whether the keyword `kw` stands at the position (not followed by a
  // Unicode letter or digit, nor '_').
  bool at_keyword(std::string_view kw) const;
  // Skips spaces and tabs.
  void skip_spaces();
  // Steps over one whole character; false at the end.
  bool consume();

  size_t position() const { return pos_; }

 private:
  FilterResult<Path> read_path_rest(std::string_view first);
  bool enter();
  void leave() {
    if (depth_ > 0) --depth_;
  }
  FilterError error(std::string msg, size_t at) const { return FilterError{std::move(msg), at}; }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

}  // namespace quillet::filter::parser

namespace quillet::filter {
using parser::FilterParser;
using parser::parse_filter;
}  // namespace quillet::filter
