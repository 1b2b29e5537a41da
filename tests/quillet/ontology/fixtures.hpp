// Small builders for def records and entities used across the ontology tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "quillet/ontology/lib.hpp"
#include "quillet/ontology/namespace.hpp"
#include "support/builders.hpp"

namespace ontology_test {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::List;
using quillet::kinds::Marker;
using quillet::kinds::Symbol;

inline Kind sym(std::string s) { return Symbol(std::move(s)); }

inline Kind syms(std::initializer_list<const char*> names) {
  List l;
  for (auto* n : names) l.push_back(Symbol(n));
  return l;
}

using test_support::dict;
using test_support::grid_of;

inline HDict markers(std::initializer_list<const char*> names) {
  HDict d;
  for (auto* n : names) d.set(n, Marker{});
  return d;
}

// A def record of library `lib` with an `is` list.
inline HDict def_rec(const char* symbol, const char* lib, std::initializer_list<const char*> is,
                     std::vector<HDict::Entry> extra = {}) {
  extra.emplace_back("def", sym(symbol));
  extra.emplace_back("lib", sym(std::string("lib:") + lib));
  if (is.size() > 0) extra.emplace_back("is", syms(is));
  return dict(std::move(extra));
}

// The standard defs, loaded once per test program and kept for its life (an
// empty namespace when the load fails, so the tests report what is missing).
inline const quillet::ontology::DefNamespace& standard() {
  using quillet::ontology::DefNamespace;
  static const DefNamespace* ns = [] {
    auto r = DefNamespace::load_standard();
    return r ? new DefNamespace(std::move(*r)) : new DefNamespace();
  }();
  return *ns;
}

}  // namespace ontology_test
