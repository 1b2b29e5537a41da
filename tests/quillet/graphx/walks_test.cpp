// Hierarchy and lookup walks.

#include <gtest/gtest.h>

// GCC 12 reports string concatenation with std::to_string falsely.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <algorithm>
#include <expected>
#include <limits>
#include <map>
#include <optional>

#include "fixture.hpp"
#include "quillet/graph/walks.hpp"
#include "quillet/ontology/namespace.hpp"

using namespace graphx_test;
namespace walks = quillet::graph::walks;
using quillet::graph::walks::HierarchyNode;

namespace {
using Strings = std::vector<std::string>;

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

std::vector<std::pair<std::string, size_t>> by_id(
    const std::vector<std::pair<const HDict*, size_t>>& pairs) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& [d, depth] : pairs) out.emplace_back(id_of(d), depth);
  return out;
}

std::vector<std::pair<std::string, size_t>> by_id(
    const std::expected<std::vector<std::pair<const HDict*, size_t>>, quillet::graph::GraphError>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? by_id(*r) : std::vector<std::pair<std::string, size_t>>{};
}

// "A(0)[B(1)[...]]" for comparing trees.
std::string shape(const HierarchyNode& n) {
  std::string s = id_of(n.entity) + "(" + std::to_string(n.depth) + ")";
  if (!n.children.empty()) {
    s += "[";
    for (size_t i = 0; i < n.children.size(); ++i) s += (i ? "," : "") + shape(n.children[i]);
    s += "]";
  }
  return s;
}

// The shape of a walk's tree, "none" for a missing root, or the error text.
std::string shape(const std::expected<std::optional<HierarchyNode>, quillet::graph::GraphError>& r) {
  if (!r) return "error: " + r.error().to_string();
  return *r ? shape(**r) : std::string("none");
}
}  // namespace

TEST(Walks, RefsToAndFrom) {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("P2", {{"point", marker()}, {"equipRef", ref("E")}, {"siteRef", ref("S")},
                            {"spaceRef", ref("ghost")}}));
  EXPECT_EQ(sorted(walks::refs_to(g, "E")), (Strings{"P", "P2"}));
  EXPECT_EQ(walks::refs_to(g, "S", "equipRef"), Strings{});
  EXPECT_EQ(sorted(walks::refs_to(g, "S", "siteRef")), (Strings{"E", "P2"}));
  // Targets outside the graph are found both ways.
  EXPECT_EQ(walks::refs_to(g, "ghost"), Strings{"P2"});
  EXPECT_EQ(sorted(walks::refs_from(g, "P2")), (Strings{"E", "S", "ghost"}));
  EXPECT_EQ(walks::refs_from(g, "P2", "siteRef"), Strings{"S"});
  EXPECT_EQ(walks::refs_from(g, "nope"), Strings{});
}

TEST(Walks, SubtreeAndHierarchyTree) {
  EntityGraph g = site_equip_point();
  EXPECT_TRUE(walks::subtree(g, "nope", 5).value().empty());
  EXPECT_EQ(shape(walks::hierarchy_tree(g, "nope", 5)), "none");
  EXPECT_EQ(by_id(walks::subtree(g, "S", 0)), (std::vector<std::pair<std::string, size_t>>{{"S", 0}}));
  EXPECT_EQ(by_id(walks::subtree(g, "S", 5)),
            (std::vector<std::pair<std::string, size_t>>{{"S", 0}, {"E", 1}, {"P", 2}}));
  EXPECT_EQ(by_id(walks::subtree(g, "S", 1)),
            (std::vector<std::pair<std::string, size_t>>{{"S", 0}, {"E", 1}}));
  EXPECT_EQ(shape(walks::hierarchy_tree(g, "S", 5)), "S(0)[E(1)[P(2)]]");
  EXPECT_EQ(shape(walks::hierarchy_tree(g, "S", 0)), "S(0)");

  // A and B name each other: the subtree lists each once, and the tree does
  // not go below an entity already on its path.
  EntityGraph c;
  (void)c.add(entity("A", {{"peerRef", ref("B")}}));
  (void)c.add(entity("B", {{"peerRef", ref("A")}}));
  EXPECT_EQ(by_id(walks::subtree(c, "A", 5)),
            (std::vector<std::pair<std::string, size_t>>{{"A", 0}, {"B", 1}}));
  EXPECT_EQ(shape(walks::hierarchy_tree(c, "A", 3)), "A(0)[B(1)]");
}

TEST(Walks, ParentNamedThroughTwoTags) {
  auto build = [](EntityGraph& g) {
    (void)g.add(entity("X", {{"equip", marker()}}));
    (void)g.add(entity("C", {{"point", marker()}, {"equipRef", ref("X")}, {"siteRef", ref("X")}}));
  };
  EntityGraph g;  // filled by add alone: no CSR copy
  build(g);
  ASSERT_EQ(g.csr(), nullptr);
  EXPECT_EQ(ids(walks::children(g, "X")), (Strings{"C", "C"}));
  EXPECT_EQ(by_id(walks::subtree(g, "X", 3)),
            (std::vector<std::pair<std::string, size_t>>{{"X", 0}, {"C", 1}}));
  EXPECT_EQ(shape(walks::hierarchy_tree(g, "X", 3)), "X(0)[C(1),C(1)]");
  EXPECT_EQ(ids(walks::equip_points(g, "X")), (Strings{"C", "C"}));

  // With a CSR copy, an entity added after the build is listed once through
  // the patch, while the entities in the copy keep one entry per tag.
  HGrid grid;
  grid.rows.push_back(entity("X", {{"equip", marker()}}));
  grid.rows.push_back(entity("C", {{"point", marker()}, {"equipRef", ref("X")}, {"siteRef", ref("X")}}));
  auto fg = EntityGraph::from_grid(grid);
  ASSERT_TRUE(fg.has_value());
  ASSERT_NE(fg->csr(), nullptr);
  EXPECT_EQ(walks::refs_to(*fg, "X"), (Strings{"C", "C"}));
  (void)fg->add(entity("D", {{"point", marker()}, {"equipRef", ref("X")}, {"siteRef", ref("X")}}));
  EXPECT_EQ(walks::refs_to(*fg, "X"), (Strings{"C", "C", "D"}));
  EXPECT_EQ(sorted(walks::refs_from(*fg, "D")), (Strings{"X", "X"}));
}

TEST(Walks, CsrAndAdjacencyAgree) {
  // The same edits on a graph with a CSR copy and one without give the same
  // answers (as sets).
  HGrid grid;
  for (int i = 0; i < 40; ++i) {
    grid.rows.push_back(entity("p" + std::to_string(i),
                               {{"point", marker()}, {"equipRef", ref("e" + std::to_string(i % 4))}}));
  }
  for (int i = 0; i < 4; ++i) grid.rows.push_back(entity("e" + std::to_string(i), {{"equip", marker()}}));
  auto with_csr = EntityGraph::from_grid(grid);
  ASSERT_TRUE(with_csr.has_value());
  EntityGraph plain;
  for (const auto& r : grid.rows) (void)plain.add(r);

  for (EntityGraph* g : {&*with_csr, &plain}) {
    (void)g->update("p1", HDict::from_entries({{"equipRef", ref("e3")}}));
    (void)g->remove("p2");
    (void)g->add(entity("p99", {{"point", marker()}, {"equipRef", ref("e0")}}));
    (void)g->add(entity("p2", {{"point", marker()}, {"equipRef", ref("e1")}}));  // reuses the index
  }
  ASSERT_NE(with_csr->csr(), nullptr);
  for (const char* e : {"e0", "e1", "e2", "e3"}) {
    EXPECT_EQ(sorted(walks::refs_to(*with_csr, e)), sorted(walks::refs_to(plain, e))) << e;
  }
  for (const char* p : {"p1", "p2", "p3", "p99"}) {
    EXPECT_EQ(walks::refs_from(*with_csr, p), walks::refs_from(plain, p)) << p;
  }
}

TEST(Walks, DeepTreeDoesNotRecurse) {
  // A chain as long as the node limit allows, each entity naming the one
  // before it, and the first naming the last: the tree is the chain once.
  const size_t n = 60000;
  HGrid grid;
  for (size_t i = 0; i < n; ++i) {
    grid.rows.push_back(entity("L" + std::to_string(i),
                               {{"upRef", ref("L" + std::to_string(i == 0 ? n - 1 : i - 1))}}));
  }
  auto g = EntityGraph::from_grid(grid);
  ASSERT_TRUE(g.has_value());
  auto tree = walks::hierarchy_tree(*g, "L0", 200000);
  ASSERT_TRUE(tree.has_value() && tree->has_value());
  size_t depth = 0;
  const HierarchyNode* node = &**tree;
  while (!node->children.empty()) {
    ASSERT_EQ(node->children.size(), 1u);
    node = &node->children[0];
    ++depth;
    ASSERT_EQ(node->depth, depth);
  }
  EXPECT_EQ(depth, n - 1);
  EXPECT_EQ(id_of(node->entity), "L" + std::to_string(n - 1));
}

TEST(Walks, RefCyclesEndOnThePath) {
  // Each case: the edges "child>parent" of the graph, the root, the depth
  // asked for and the tree expected.
  struct Case {
    std::vector<std::string> edges;
    const char* root;
    size_t depth;
    const char* tree;
  };
  const Case cases[] = {
      // Three entities naming each other in a ring.
      {{"B>A", "C>B", "A>C"}, "A", 1000, "A(0)[B(1)[C(2)]]"},
      {{"B>A", "C>B", "A>C"}, "B", std::numeric_limits<size_t>::max(), "B(0)[C(1)[A(2)]]"},
      // An entity naming itself.
      {{"A>A"}, "A", 50, "A(0)"},
      // A cycle below the root: the root is entered once, the cycle ends.
      {{"A>R", "B>A", "A>B"}, "R", 100, "R(0)[A(1)[B(2)]]"},
      // Two paths to one entity in an acyclic graph keep both copies.
      {{"A>R", "B>R", "C>A", "C>B"}, "R", 100, "R(0)[A(1)[C(2)],B(1)[C(2)]]"},
      // Depth still cuts the tree.
      {{"B>A", "C>B", "A>C"}, "A", 1, "A(0)[B(1)]"},
  };
  for (const Case& c : cases) {
    EntityGraph g;
    std::map<std::string, std::vector<HDict::Entry>> tags;
    for (const std::string& e : c.edges) {
      const auto gt = e.find('>');
      const std::string child = e.substr(0, gt);
      const std::string parent = e.substr(gt + 1);
      tags[child].emplace_back(parent + "Ref", ref(parent));
      tags[parent];
    }
    for (auto& [id, t] : tags) ASSERT_TRUE(g.add(entity(id, t)).has_value());
    EXPECT_EQ(shape(walks::hierarchy_tree(g, c.root, c.depth)), c.tree) << c.root << " " << c.depth;
  }
}

TEST(Walks, NodeLimit) {
  // Layers of two entities, each naming both entities of the layer above:
  // 2^k paths reach layer k, so the tree outgrows any limit long before
  // the graph does.
  EntityGraph g;
  ASSERT_TRUE(g.add(entity("T")).has_value());
  const int layers = 20;
  for (int k = 1; k <= layers; ++k) {
    for (int j = 0; j < 2; ++j) {
      const std::string up0 = k == 1 ? "T" : "n" + std::to_string(k - 1) + "_0";
      const std::string up1 = k == 1 ? "T" : "n" + std::to_string(k - 1) + "_1";
      ASSERT_TRUE(g.add(entity("n" + std::to_string(k) + "_" + std::to_string(j),
                               {{"aRef", ref(up0)}, {"bRef", ref(up1)}}))
                      .has_value());
    }
  }
  const std::string too_large =
      "error: hierarchy walk exceeds " + std::to_string(walks::kMaxWalkNodes) + " nodes";
  EXPECT_EQ(shape(walks::hierarchy_tree(g, "T", std::numeric_limits<size_t>::max())), too_large);
  EXPECT_EQ(walks::hierarchy_tree(g, "T", 1000).error().code,
            quillet::graph::GraphError::Code::WalkTooLarge);
  // Shallow enough, the same graph is fine: 1 + 2 + 4 + 8 nodes (layer 1
  // names T twice, so each of its entities is a child twice).
  auto small = walks::hierarchy_tree(g, "T", 2);
  ASSERT_TRUE(small.has_value() && small->has_value());
  EXPECT_EQ((*small)->children.size(), 4u);
  // The limit counts every node, the root included.
  EXPECT_TRUE(walks::hierarchy_tree(g, "T", 2, 13).has_value());
  EXPECT_FALSE(walks::hierarchy_tree(g, "T", 2, 12).has_value());
  EXPECT_FALSE(walks::hierarchy_tree(g, "T", 0, 0).has_value());

  // The subtree lists each entity once, so it stays small here, and the
  // limit applies to the entities listed.
  EXPECT_EQ(walks::subtree(g, "T", 1000).value().size(), 1u + 2 * layers);
  EXPECT_EQ(walks::subtree(g, "T", 1000, 1 + 2 * layers).value().size(), 1u + 2 * layers);
  EXPECT_EQ(walks::subtree(g, "T", 1000, 2 * layers).error().to_string(),
            "hierarchy walk exceeds " + std::to_string(2 * layers) + " nodes");
  // A missing root is no error, whatever the limit.
  EXPECT_TRUE(walks::subtree(g, "nope", 5, 0).value().empty());
  EXPECT_EQ(shape(walks::hierarchy_tree(g, "nope", 5, 0)), "none");
}

TEST(Walks, EquipPoints) {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("T", {{"point", marker()}, {"sensor", marker()}, {"equipRef", ref("E")}}));
  (void)g.add(entity("V", {{"point", marker()}, {"spaceRef", ref("E")}}));  // any Ref tag counts
  (void)g.add(entity("N", {{"equipRef", ref("E")}}));                        // not a point
  EXPECT_EQ(sorted(ids(walks::equip_points(g, "E"))), (Strings{"P", "T", "V"}));
  EXPECT_EQ(ids(walks::equip_points(g, "E", "sensor")), Strings{"T"});
  // A filter that does not parse is ignored.
  EXPECT_EQ(sorted(ids(walks::equip_points(g, "E", "(((("))), (Strings{"P", "T", "V"}));
  // No resolver: paths through Refs do not resolve.
  EXPECT_EQ(ids(walks::equip_points(g, "E", "equipRef->equip")), Strings{});
  EXPECT_TRUE(walks::equip_points(g, "nope").empty());
}

TEST(Walks, SiteFor) {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("Dangle", {{"point", marker()}, {"siteRef", ref("ghost")}, {"equipRef", ref("E")}}));
  (void)g.add(entity("StrSite", {{"point", marker()}, {"siteRef", Kind("S")}, {"equipRef", ref("E")}}));
  (void)g.add(entity("E2", {{"equip", marker()}, {"siteRef", Kind("S")}}));
  (void)g.add(entity("P2", {{"point", marker()}, {"equipRef", ref("E2")}}));
  (void)g.add(entity("BadEquip", {{"point", marker()}, {"equipRef", Kind("E")}}));
  (void)g.add(entity("Lone", {{"point", marker()}}));

  auto site = [&](std::string_view id) -> std::string {
    const HDict* d = walks::site_for(g, id);
    return d ? id_of(d) : std::string("none");
  };
  EXPECT_EQ(site("S"), "S");
  EXPECT_EQ(site("E"), "S");
  EXPECT_EQ(site("P"), "S");         // one hop through equipRef
  EXPECT_EQ(site("Dangle"), "none");  // a siteRef Ref ends the walk
  EXPECT_EQ(site("StrSite"), "S");    // a non-Ref siteRef falls through to equipRef
  EXPECT_EQ(site("P2"), "none");
  EXPECT_EQ(site("BadEquip"), "none");
  EXPECT_EQ(site("Lone"), "none");
  EXPECT_EQ(site("nope"), "none");
}

TEST(Walks, Classify) {
  EntityGraph g;
  const std::vector<std::pair<std::vector<const char*>, const char*>> cases = {
      {{"ahu", "equip"}, "ahu"},     {{"site", "equip"}, "equip"}, {{"point", "sensor"}, "sensor"},
      {{"sp", "cmd"}, "cmd"},        {{"room", "space"}, "room"},  {{"network", "device"}, "device"},
      {{"weather"}, "weather"},      {{"dis"}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<HDict::Entry> tags;
    for (const char* t : cases[i].first) tags.emplace_back(t, marker());
    (void)g.add(entity("c" + std::to_string(i), tags));
    auto c = walks::classify(g, "c" + std::to_string(i));
    EXPECT_EQ(c.value_or(""), std::string_view(cases[i].second)) << i;
  }
  EXPECT_FALSE(walks::classify(g, "nope").has_value());
}

TEST(Walks, ValidateWithoutNamespace) {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("Q", {{"point", marker()}, {"equipRef", ref("gone")}, {"siteRef", ref("S")}}));
  EXPECT_TRUE(walks::entities_fitting(g, "site").empty());
  auto issues = walks::validate(g);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].issue_type, "dangling_ref");
  EXPECT_EQ(issues[0].detail, "tag 'equipRef' references 'gone' which does not exist in the graph");
  EXPECT_EQ(issues[0].entity_id, std::optional<std::string>("Q"));
}

TEST(Walks, ValidateAndFitWithNamespace) {
  auto ns = quillet::ontology::DefNamespace::load_standard();
  ASSERT_TRUE(ns.has_value());
  EntityGraph g = EntityGraph::with_namespace(std::move(*ns));
  (void)g.add(entity("S", {{"site", marker()}}));
  // An ahu lacks the equip marker its def makes mandatory.
  (void)g.add(entity("A", {{"ahu", marker()}, {"siteRef", ref("gone")}}));
  (void)g.add(entity("E", {{"ahu", marker()}, {"equip", marker()}, {"siteRef", ref("S")}}));

  EXPECT_EQ(sorted(ids(walks::entities_fitting(g, "ahu"))), Strings{"E"});
  auto issues = walks::validate(g);
  ASSERT_GE(issues.size(), 2u);
  // Namespace issues come before every dangling ref.
  EXPECT_EQ(issues.back().issue_type, "dangling_ref");
  EXPECT_EQ(issues.back().entity_id, std::optional<std::string>("A"));
  for (size_t i = 0; i + 1 < issues.size(); ++i) {
    EXPECT_EQ(issues[i].issue_type, "missing_marker");
    EXPECT_EQ(issues[i].entity_id, std::optional<std::string>("A"));
  }
}
