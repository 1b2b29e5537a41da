// Small building fixtures for the graph walk, handle and snapshot tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quillet/graph/entity_graph.hpp"
#include "quillet/kinds/kind.hpp"
#include "support/builders.hpp"

namespace graphx_test {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::EntityGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;

using test_support::marker;
using test_support::ref;

// A dict with an `id` Ref and the given tags.
inline HDict entity(std::string id, std::vector<HDict::Entry> tags = {}) {
  tags.emplace_back("id", ref(std::move(id)));
  return HDict::from_entries(std::move(tags));
}

inline std::string id_of(const HDict& d) { return d.id() ? d.id()->val : std::string("?"); }
inline std::string id_of(const HDict* d) { return id_of(*d); }

template <class Dicts>
std::vector<std::string> ids(const Dicts& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(id_of(d));
  return out;
}

// Site S, equip E (siteRef S), point P (equipRef E).
inline EntityGraph site_equip_point() {
  EntityGraph g;
  (void)g.add(entity("S", {{"site", marker()}}));
  (void)g.add(entity("E", {{"equip", marker()}, {"siteRef", ref("S")}}));
  (void)g.add(entity("P", {{"point", marker()}, {"equipRef", ref("E")}}));
  return g;
}

}  // namespace graphx_test
