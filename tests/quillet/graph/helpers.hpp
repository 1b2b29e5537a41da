#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace graph_test {

using quillet::data::HDict;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

inline HDict dict(std::vector<HDict::Entry> e) { return HDict::from_entries(std::move(e)); }
inline Kind ref(std::string id) { return Kind(HRef(std::move(id))); }
inline Kind num(double v) { return Kind(Number(v)); }
inline Kind num(double v, std::string unit) { return Kind(Number(v, std::move(unit))); }
inline Kind marker() { return Kind(Marker{}); }

}  // namespace graph_test

namespace graph_test {
// prefix + decimal number
inline std::string idn(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}
}  // namespace graph_test
