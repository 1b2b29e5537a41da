// The JSON readers take a quick road for texts in the writers' shape and the
// thorough one otherwise; the outcome must always be the thorough reader's,
// which the tree functions over util::parse_json use.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"
#include "quillet/codecs/codec.hpp"
#include "quillet/util/json_writer.hpp"

namespace tarnwick_fuzz {

template <class T>
std::string outcome(const quillet::codecs::CodecResult<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  return quillet::kinds::debug(Kind(*r));
}

// `text_read` of the text against `tree_read` of its parsed tree.
template <class TextRead, class TreeRead>
void same_outcome(std::string_view text, TextRead&& text_read, TreeRead&& tree_read,
                  std::string_view what) {
  auto json = quillet::util::parse_json(text);
  if (!json) return;
  const std::string a = outcome(text_read(text));
  const std::string b = outcome(tree_read(*json));
  if (a != b) fail(what, "text road: " + a + "\ntree road: " + b);
}

}  // namespace tarnwick_fuzz
