// Neighbourhoods, shortest paths, ref chains and the list of all edges.

#include <gtest/gtest.h>

// GCC 12 reports string concatenation with std::to_string falsely.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <algorithm>

#include "fixture.hpp"
#include "quillet/graph/neighbors.hpp"

using namespace graphx_test;
using quillet::graph::neighbors::Edge;
namespace nb = quillet::graph::neighbors;

namespace {
using Strings = std::vector<std::string>;
}

TEST(Neighbors, HopsAndDirections) {
  EntityGraph g = site_equip_point();

  auto [e0, x0] = nb::neighbors(g, "nope", 3);
  EXPECT_TRUE(e0.empty());
  EXPECT_TRUE(x0.empty());

  auto [e1, x1] = nb::neighbors(g, "E", 0);
  EXPECT_EQ(ids(e1), Strings{"E"});
  EXPECT_TRUE(x1.empty());

  // Both directions: the site it names and the point naming it.
  auto [e2, x2] = nb::neighbors(g, "E", 1);
  EXPECT_EQ(ids(e2), (Strings{"E", "P", "S"}));
  EXPECT_EQ(x2, (std::vector<Edge>{{"E", "siteRef", "S"}, {"P", "equipRef", "E"}}));

  // Entities at the hop limit are not expanded.
  auto [e3, x3] = nb::neighbors(g, "P", 1);
  EXPECT_EQ(ids(e3), (Strings{"E", "P"}));
  EXPECT_EQ(x3, (std::vector<Edge>{{"P", "equipRef", "E"}}));

  // An edge met from both of its ends is listed once.
  auto [e4, x4] = nb::neighbors(g, "P", 2);
  EXPECT_EQ(ids(e4), (Strings{"E", "P", "S"}));
  EXPECT_EQ(x4, (std::vector<Edge>{{"E", "siteRef", "S"}, {"P", "equipRef", "E"}}));
}

TEST(Neighbors, TagFilterAndDanglingTargets) {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("Q", {{"point", marker()}, {"equipRef", ref("E")}, {"spaceRef", ref("ghost")}}));

  auto [none, none_edges] = nb::neighbors(g, "E", 2, Strings{});
  EXPECT_EQ(ids(none), Strings{"E"});
  EXPECT_TRUE(none_edges.empty());

  auto [eq, eq_edges] = nb::neighbors(g, "E", 1, Strings{"equipRef"});
  EXPECT_EQ(ids(eq), (Strings{"E", "P", "Q"}));
  EXPECT_EQ(eq_edges, (std::vector<Edge>{{"P", "equipRef", "E"}, {"Q", "equipRef", "E"}}));

  // A target outside the graph gives its edge but no entity.
  auto [q, q_edges] = nb::neighbors(g, "Q", 1);
  EXPECT_EQ(ids(q), (Strings{"E", "Q"}));
  EXPECT_EQ(q_edges, (std::vector<Edge>{{"Q", "equipRef", "E"}, {"Q", "spaceRef", "ghost"}}));

  auto all = nb::all_edges(g);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<Edge>{{"E", "siteRef", "S"},
                                    {"P", "equipRef", "E"},
                                    {"Q", "equipRef", "E"},
                                    {"Q", "spaceRef", "ghost"}}));
}

TEST(Neighbors, ShortestPath) {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("island", {{"site", marker()}}));

  EXPECT_EQ(nb::shortest_path(g, "P", "S"), (Strings{"P", "E", "S"}));
  EXPECT_EQ(nb::shortest_path(g, "S", "P"), (Strings{"S", "E", "P"}));
  EXPECT_EQ(nb::shortest_path(g, "P", "island"), Strings{});
  EXPECT_EQ(nb::shortest_path(g, "P", "ghost"), Strings{});
  EXPECT_EQ(nb::shortest_path(g, "ghost", "ghost"), Strings{"ghost"});
  EXPECT_EQ(nb::shortest_path(g, "P", "P"), Strings{"P"});

  // Of two equally short paths the one found first (forward edges before
  // reverse ones) wins; a longer detour is never taken.
  (void)g.add(entity("P2", {{"point", marker()}, {"siteRef", ref("S")}, {"equipRef", ref("E")}}));
  EXPECT_EQ(nb::shortest_path(g, "P2", "S"), (Strings{"P2", "S"}));
  EXPECT_EQ(nb::shortest_path(g, "P", "P2"), (Strings{"P", "E", "P2"}));
}

TEST(Neighbors, ShortestPathOnALongChain) {
  EntityGraph g;
  (void)g.add(entity("n0"));
  for (int i = 1; i < 5000; ++i) {
    (void)g.add(entity("n" + std::to_string(i), {{"prev", ref("n" + std::to_string(i - 1))}}));
  }
  auto path = nb::shortest_path(g, "n4999", "n0");
  ASSERT_EQ(path.size(), 5000u);
  EXPECT_EQ(path.front(), "n4999");
  EXPECT_EQ(path[1], "n4998");
  EXPECT_EQ(path.back(), "n0");
}

TEST(Neighbors, RefChain) {
  EntityGraph g = site_equip_point();
  EXPECT_EQ(ids(nb::ref_chain(g, "P", {"equipRef", "siteRef"})), (Strings{"E", "S"}));
  EXPECT_EQ(ids(nb::ref_chain(g, "P", {"siteRef"})), Strings{});
  EXPECT_EQ(ids(nb::ref_chain(g, "P", {})), Strings{});
  EXPECT_EQ(ids(nb::ref_chain(g, "P", {"equipRef", "missing", "siteRef"})), Strings{"E"});
  EXPECT_EQ(ids(nb::ref_chain(g, "nope", {"equipRef"})), Strings{});
  // A Ref to an id outside the graph ends the chain.
  (void)g.add(entity("X", {{"equipRef", ref("ghost")}}));
  EXPECT_EQ(ids(nb::ref_chain(g, "X", {"equipRef"})), Strings{});
}
