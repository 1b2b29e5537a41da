#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "support/builders.hpp"

namespace graph_test {

using quillet::data::HDict;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

using test_support::dict;
using test_support::marker;
using test_support::num;
using test_support::ref;

}  // namespace graph_test

namespace graph_test {
// An entity: the given tags and `id`, a Ref of `id`.
inline HDict ent(const std::string& id, std::vector<HDict::Entry> more = {}) {
  more.emplace_back("id", ref(id));
  return dict(std::move(more));
}

// prefix + decimal number
inline std::string idn(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}
}  // namespace graph_test
