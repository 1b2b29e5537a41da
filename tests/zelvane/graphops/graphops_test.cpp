// The graph structure ops (flow, edges, tree, neighbors, path, stats) over
// real HTTP on 127.0.0.1, and the union-find behind the component count.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillet/codecs/zinc.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/walks.hpp"
#include "zelvane/ops/graph.hpp"
#include "zelvane/server/support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::Edge;
using quillet::graph::entity_graph::EntityGraph;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using zelvane::app::HaystackServer;
namespace gops = zelvane::ops::graph;

namespace {

using V = std::vector<std::string>;

HDict entity(const std::string& id, std::vector<HDict::Entry> tags = {}) {
  tags.emplace_back("id", Kind(HRef(id)));
  return HDict::from_entries(std::move(tags));
}
Kind mark() { return Kind(Marker{}); }
Kind ref(const std::string& id) { return Kind(HRef(id)); }

SharedGraph graph_of(const std::vector<HDict>& entities) {
  SharedGraph g{EntityGraph()};
  for (const auto& e : entities) EXPECT_TRUE(g.add(e).has_value());
  return g;
}

// site1; space1 and ahu1, ahu2 in it; p1 on ahu1; p2 on an equip outside
// the site; dangler, an equip naming a site that does not exist; dev1 with
// no refs at all.
SharedGraph building() {
  return graph_of({
      entity("site1", {{"site", mark()}, {"dis", Kind("Main")}}),
      entity("space1", {{"space", mark()}, {"siteRef", ref("site1")}}),
      entity("ahu1", {{"equip", mark()}, {"siteRef", ref("site1")}, {"spaceRef", ref("space1")}}),
      entity("ahu2", {{"equip", mark()}, {"siteRef", ref("site1")}}),
      entity("p1", {{"point", mark()}, {"equipRef", ref("ahu1")}, {"siteRef", ref("site1")}}),
      entity("p2", {{"point", mark()}, {"equipRef", ref("dangler")}, {"siteRef", ref("site1")}}),
      entity("dangler", {{"equip", mark()}, {"siteRef", ref("ghost")}}),
      entity("dev1", {{"device", mark()}}),
  });
}

const std::string kVer = "ver:\"3.0\"\n";

std::string text(const HDict& row, const char* name) {
  const Kind* k = row.get(name);
  if (k == nullptr) return "<none>";
  if (const auto* s = k->str()) return *s;
  if (const auto* r = k->ref()) return "@" + r->val;
  if (const auto* n = k->number()) return fmt::format("{}", n->val);
  return "<kind>";
}

std::string row_id(const HDict& row) { return row.id() ? row.id()->val : std::string("?"); }

// Rows by their id text.
std::map<std::string, HDict> by_id(const HGrid& g) {
  std::map<std::string, HDict> out;
  for (const auto& r : g.rows) out.emplace(row_id(r), r);
  return out;
}

V ids(const HGrid& g) {
  V out;
  for (const auto& r : g.rows) out.push_back(row_id(r));
  return out;
}

V sorted_ids(const HGrid& g) {
  V out = ids(g);
  std::sort(out.begin(), out.end());
  return out;
}

V col_names(const HGrid& g) {
  V out;
  for (const auto& c : g.cols) out.push_back(c.name);
  return out;
}

// The flow answer's edge grid, from its `edges` meta.
HGrid edge_grid(const HGrid& g) {
  const Kind* e = g.meta.get("edges");
  EXPECT_TRUE(e != nullptr && e->str() != nullptr);
  if (e == nullptr || e->str() == nullptr) return {};
  auto decoded = quillet::codecs::zinc::decode_grid(*e->str());
  EXPECT_TRUE(decoded.has_value()) << *e->str();
  return decoded ? std::move(*decoded) : HGrid();
}

// The edge ids ("src:tag:target") of a flow answer or of an edges answer.
std::set<std::string> edge_ids(const HGrid& g, const char* column) {
  std::set<std::string> out;
  for (const auto& r : g.rows) out.insert(text(r, column));
  return out;
}

bool is_empty_grid(const HGrid& g) { return g.cols.empty() && g.rows.empty() && g.meta.size() == 0; }

}  // namespace

TEST(GraphFlow, NodeChoiceAndEdges) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();
  const std::set<std::string> inner_edges = {
      "space1:siteRef:site1", "ahu1:siteRef:site1", "ahu1:spaceRef:space1", "ahu2:siteRef:site1",
      "p1:equipRef:ahu1",     "p1:siteRef:site1",   "p2:equipRef:dangler",  "p2:siteRef:site1"};
  const V everyone = {"ahu1", "ahu2", "dangler", "dev1", "p1", "p2", "site1", "space1"};

  // No body, blanks, a grid without rows, an empty filter and a root given
  // as a Str all give every entity with the edges between them only.
  for (const std::string& body : {std::string(), std::string(" \n\t "), kVer + "filter\n",
                                 kVer + "filter\n\"\"\n", kVer + "root\n\"site1\"\n"}) {
    auto r = post(port, "/api/graph/flow", body);
    ASSERT_EQ(r.status, 200) << body << r.body;
    auto g = r.grid();
    EXPECT_EQ(sorted_ids(g), everyone) << body;
    EXPECT_EQ(edge_ids(edge_grid(g), "edgeId"), inner_edges) << body;
  }

  // "*" lists every edge, also the one to an id no entity has.
  auto all = post(port, "/api/graph/flow", kVer + "filter\n\"*\"\n");
  ASSERT_EQ(all.status, 200);
  auto all_edges = edge_ids(edge_grid(all.grid()), "edgeId");
  EXPECT_EQ(all_edges.size(), inner_edges.size() + 1);
  EXPECT_TRUE(all_edges.contains("dangler:siteRef:ghost"));

  // A filter: its entities, edges among them only; here none, so the
  // edge grid has its four columns and no rows.
  auto equips = post(port, "/api/graph/flow", kVer + "filter\n\"equip\"\n");
  ASSERT_EQ(equips.status, 200);
  auto eg = equips.grid();
  EXPECT_EQ(sorted_ids(eg), (V{"ahu1", "ahu2", "dangler"}));
  auto none = edge_grid(eg);
  EXPECT_EQ(col_names(none), (V{"edgeId", "source", "target", "label"}));
  EXPECT_TRUE(none.rows.empty());

  // The edge grid's cells are Str, not Ref.
  auto site_only = post(port, "/api/graph/flow", kVer + "filter\n\"site or space\"\n");
  auto sg = edge_grid(site_only.grid());
  ASSERT_EQ(sg.rows.size(), 1u);
  const HDict& e = sg.rows[0];
  EXPECT_EQ(*e.get("source"), Kind("space1"));
  EXPECT_EQ(*e.get("target"), Kind("site1"));
  EXPECT_EQ(*e.get("label"), Kind("siteRef"));

  // A filter matching nothing, and a root no entity has: the empty grid.
  for (const std::string& body : {kVer + "filter\n\"nothingHere\"\n", kVer + "root\n@ghost\n"}) {
    auto r = post(port, "/api/graph/flow", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_TRUE(is_empty_grid(r.grid())) << r.body;
  }

  // A root wins over the filter, which is not even parsed.
  auto rooted = post(port, "/api/graph/flow", kVer + "root,filter,depth\n@ahu1,\"((\",1\n");
  ASSERT_EQ(rooted.status, 200) << rooted.body;
  EXPECT_EQ(sorted_ids(rooted.grid()), (V{"ahu1", "p1"}));

  // A filter that does not parse, and " *", which is not the "*" case.
  auto bad = post(port, "/api/graph/flow", kVer + "filter\n\"((\"\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.dis().starts_with("filter error: filter error: ")) << bad.dis();
  EXPECT_NE(post(port, "/api/graph/flow", kVer + "filter\n\" *\"\n").status, 200);

  // A body that does not decode.
  auto undecodable = post(port, "/api/graph/flow", "{]", {{"Content-Type", "application/json"}});
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_TRUE(undecodable.dis().starts_with("failed to decode request: ")) << undecodable.dis();

  // Other formats answer too.
  auto json = post(port, "/api/graph/flow", "", {{"Accept", "application/json"}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.grid().rows.size(), everyone.size());
}

TEST(GraphFlow, Depth) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();
  struct Case {
    const char* depth;
    V nodes;
  };
  const V two = {"ahu1", "ahu2", "p1", "p2", "site1", "space1"};
  const Case cases[] = {
      {"0", {"site1"}},
      {"-3", {"site1"}},
      {"NaN", {"site1"}},
      {"1.9", {"ahu1", "ahu2", "p1", "p2", "site1", "space1"}},
      {"2.7", two},
      {"\"deep\"", two},  // not a Number: 10
      {"1E300", two},     // saturates
      {"INF", two},
  };
  for (const Case& c : cases) {
    auto r = post(port, "/api/graph/flow", kVer + "root,depth\n@site1," + c.depth + "\n");
    ASSERT_EQ(r.status, 200) << c.depth << r.body;
    auto g = r.grid();
    EXPECT_EQ(sorted_ids(g), c.nodes) << c.depth;
    EXPECT_EQ(row_id(g.rows.front()), "site1") << "the root comes first";
  }
}

TEST(GraphFlow, LayoutAndRows) {
  RunningServer srv{HaystackServer(graph_of({
      entity("S", {{"site", mark()}}),
      entity("E1", {{"equip", mark()}, {"siteRef", ref("S")}, {"posX", Kind(Number(-5.0))}}),
      entity("E2", {{"equip", mark()}, {"siteRef", ref("S")}}),
      entity("E3", {{"equip", mark()}, {"equipRef", Kind("E1")}, {"siteRef", ref("S")}}),
      entity("P", {{"point", mark()}, {"equipRef", ref("E1")}, {"siteRef", ref("S")}}),
      entity("Both", {{"site", mark()}, {"equip", mark()}}),
      entity("D", {{"device", mark()}}),
      entity("Plain", {{"dis", Kind("x")}}),
      entity("F", {{"floor", mark()}}),
  }))};
  auto r = post(srv.port(), "/api/graph/flow", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();

  // Columns: every tag of every row, in byte order.
  auto names = col_names(g);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"id", "nodeId", "nodeType", "posX", "posY", "parentId", "dis", "site"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }

  // Within a layer the nodes are numbered in answer order.
  std::map<std::string, std::vector<double>> xs_by_layer;
  for (const auto& row : g.rows) {
    xs_by_layer[text(row, "posY")].push_back(row.get("posX")->number()->val);
    EXPECT_EQ(text(row, "nodeId"), row_id(row));
  }
  EXPECT_EQ(xs_by_layer["0"], (std::vector<double>{0, 280}));         // S, Both
  EXPECT_EQ(xs_by_layer["200"], (std::vector<double>{0, 280, 560}));  // D, Plain, F
  EXPECT_EQ(xs_by_layer["400"], (std::vector<double>{0, 280, 560}));  // E1, E2, E3
  EXPECT_EQ(xs_by_layer["600"], (std::vector<double>{0}));            // P

  struct Want {
    const char* id;
    const char* type;
    const char* pos_y;
    const char* parent;
  };
  const Want wants[] = {
      {"S", "site", "0", "<none>"},      {"E1", "equip", "400", "S"},
      {"E3", "equip", "400", "S"},  // a Str equipRef is passed over
      {"P", "point", "600", "E1"},       {"Both", "site", "0", "<none>"},
      {"D", "device", "200", "<none>"},  {"Plain", "entity", "200", "<none>"},
      {"F", "floor", "200", "<none>"},
  };
  auto rows = by_id(g);
  for (const Want& w : wants) {
    const HDict& row = rows.at(w.id);
    EXPECT_EQ(text(row, "nodeType"), w.type) << w.id;
    EXPECT_EQ(text(row, "posY"), w.pos_y) << w.id;
    EXPECT_EQ(text(row, "parentId"), w.parent) << w.id;  // a Str, not a Ref
  }
  // The layout's posX replaces the entity's own.
  EXPECT_NE(rows.at("E1").get("posX")->number()->val, -5.0);
}

TEST(GraphFlow, LayoutFunctions) {
  // The positions follow the node list's order: a site, three equips, a point.
  std::vector<HDict> nodes = {entity("s", {{"site", mark()}}), entity("e1", {{"equip", mark()}}),
                              entity("e2", {{"equip", mark()}}), entity("e3", {{"equip", mark()}}),
                              entity("p", {{"point", mark()}})};
  auto r = gops::build_flow_response(nodes, {}, "text/zinc");
  ASSERT_TRUE(r.has_value());
  auto g = quillet::codecs::zinc::decode_grid(r->body);
  ASSERT_TRUE(g.has_value());
  V got;
  for (const auto& row : g->rows) got.push_back(row_id(row) + "@" + text(row, "posX") + "," + text(row, "posY"));
  EXPECT_EQ(got, (V{"s@0,0", "e1@0,400", "e2@280,400", "e3@560,400", "p@0,600"}));

  // No nodes: the empty grid, whatever the edges.
  auto empty = gops::build_flow_response({}, {Edge{"a", "siteRef", "b"}}, "text/zinc");
  ASSERT_TRUE(empty.has_value());
  auto eg = quillet::codecs::zinc::decode_grid(empty->body);
  ASSERT_TRUE(eg.has_value());
  EXPECT_TRUE(is_empty_grid(*eg));

  EXPECT_EQ(gops::entity_type_name(entity("x", {{"weather", mark()}, {"conn", mark()}})), "conn");
  EXPECT_EQ(gops::entity_type_name(HDict()), "entity");
}

TEST(GraphEdges, SelectionAndColumns) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();
  struct Case {
    std::string body;
    std::set<std::string> edges;
  };
  const std::set<std::string> every = {
      "space1:siteRef:site1", "ahu1:siteRef:site1", "ahu1:spaceRef:space1", "ahu2:siteRef:site1",
      "p1:equipRef:ahu1",     "p1:siteRef:site1",   "p2:equipRef:dangler",  "p2:siteRef:site1",
      "dangler:siteRef:ghost"};
  const Case cases[] = {
      {"", every},
      {"  \n", every},
      {kVer + "filter\n\"*\"\n", every},
      {kVer + "filter,refType\n\"\",\"\"\n", every},
      {kVer + "refType\n\"spaceRef\"\n", {"ahu1:spaceRef:space1"}},
      {kVer + "refType\n\"fooRef\"\n", {}},
      {kVer + "filter\n\"((\"\n", {}},  // a refused filter selects nothing
      // Only the source end is tested: the refs to ahu1 are not listed.
      {kVer + "filter\n\"id==@ahu1\"\n", {"ahu1:siteRef:site1", "ahu1:spaceRef:space1"}},
      {kVer + "filter,refType\n\"equip\",\"siteRef\"\n",
       {"ahu1:siteRef:site1", "ahu2:siteRef:site1", "dangler:siteRef:ghost"}},
  };
  for (const Case& c : cases) {
    auto r = post(port, "/api/graph/edges", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    auto g = r.grid();
    EXPECT_EQ(edge_ids(g, "id"), c.edges) << c.body;
    if (c.edges.empty()) {
      EXPECT_TRUE(is_empty_grid(g)) << c.body;
    } else {
      EXPECT_EQ(col_names(g), (V{"id", "source", "target", "refTag"}));
      EXPECT_EQ(g.rows.size(), c.edges.size());
    }
  }
  auto one = post(port, "/api/graph/edges", kVer + "refType\n\"spaceRef\"\n").grid();
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(*one.rows[0].get("id"), Kind("ahu1:spaceRef:space1"));
  EXPECT_EQ(*one.rows[0].get("source"), ref("ahu1"));
  EXPECT_EQ(*one.rows[0].get("target"), ref("space1"));
  EXPECT_EQ(*one.rows[0].get("refTag"), Kind("spaceRef"));

  EXPECT_EQ(post(port, "/api/graph/edges", "not zinc at all").status, 400);
}

TEST(GraphTree, RowsAndParents) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();

  // The root as a Ref or as a Str.
  for (const char* root : {"@site1", "\"site1\""}) {
    auto r = post(port, "/api/graph/tree", kVer + "root\n" + root + "\n");
    ASSERT_EQ(r.status, 200) << root << r.body;
    auto g = r.grid();
    EXPECT_EQ(row_id(g.rows.front()), "site1");
    EXPECT_EQ(sorted_ids(g), (V{"ahu1", "ahu2", "p1", "p2", "site1", "space1"}));
    auto names = col_names(g);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    struct Want {
      const char* id;
      const char* depth;
      const char* parent;
    };
    // Depth counts steps over any ref; the parent is the first of equipRef,
    // spaceRef, siteRef that names an entity of the answer, and no other is
    // tried when it names one outside (p2).
    const Want wants[] = {{"site1", "0", "<none>"}, {"space1", "1", "@site1"}, {"ahu1", "1", "@space1"},
                          {"ahu2", "1", "@site1"},  {"p1", "1", "@ahu1"},      {"p2", "1", "<none>"}};
    auto rows = by_id(g);
    for (const Want& w : wants) {
      const HDict& row = rows.at(w.id);
      EXPECT_EQ(text(row, "depth"), w.depth) << w.id;
      EXPECT_EQ(text(row, "parentId"), w.parent) << w.id;
      EXPECT_EQ(text(row, "navId"), w.id);
    }
  }

  // maxDepth 0: the root alone, without a parent; ahu1's parent lies
  // outside the answer.
  auto alone = post(port, "/api/graph/tree", kVer + "root,maxDepth\n@ahu1,0\n");
  ASSERT_EQ(alone.status, 200);
  auto ag = alone.grid();
  ASSERT_EQ(ag.rows.size(), 1u);
  EXPECT_EQ(text(ag.rows[0], "depth"), "0");
  EXPECT_FALSE(ag.rows[0].has("parentId"));

  // A huge or negative maxDepth saturates.
  EXPECT_EQ(post(port, "/api/graph/tree", kVer + "root,maxDepth\n@site1,1E300\n").grid().rows.size(), 6u);
  EXPECT_EQ(post(port, "/api/graph/tree", kVer + "root,maxDepth\n@site1,-1E300\n").grid().rows.size(), 1u);
}

TEST(GraphTree, Errors) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {kVer + "root\n", 400, "request grid has no rows"},
      {kVer + "root\n12\n", 400, "'root' Ref is required"},
      {kVer + "maxDepth\n3\n", 400, "'root' Ref is required"},
      {kVer + "root\n@ghost\n", 404, "root entity not found: ghost"},
      {kVer + "root\n\"@site1\"\n", 404, "root entity not found: @site1"},  // the @ stays
  };
  for (const Case& c : cases) {
    auto r = post(port, "/api/graph/tree", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.dis(), c.message) << c.body;
  }
  auto undecodable = post(port, "/api/graph/tree", "{]", {{"Content-Type", "application/json"}});
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_TRUE(undecodable.dis().starts_with("failed to decode request: ")) << undecodable.dis();
}

TEST(GraphTree, CyclesAndTheNodeLimit) {
  // Three entities naming each other in a ring: each is listed once.
  {
    RunningServer srv{HaystackServer(graph_of({
        entity("a", {{"equipRef", ref("c")}}),
        entity("b", {{"equipRef", ref("a")}}),
        entity("c", {{"equipRef", ref("b")}}),
    }))};
    for (const char* depth : {"3", "1E300", "INF"}) {
      auto r = post(srv.port(), "/api/graph/tree", kVer + "root,maxDepth\n@a," + depth + "\n");
      ASSERT_EQ(r.status, 200) << r.body;
      auto rows = by_id(r.grid());
      ASSERT_EQ(rows.size(), 3u);
      EXPECT_EQ(text(rows.at("b"), "depth"), "1");
      EXPECT_EQ(text(rows.at("c"), "depth"), "2");
      EXPECT_EQ(text(rows.at("b"), "parentId"), "@a");
      EXPECT_EQ(text(rows.at("a"), "parentId"), "@c");  // its parent is in the answer
    }
  }

  // More entities below one root than a walk may list: 400, for tree and
  // for a rooted flow, while the other ops still answer.
  HGrid grid;
  grid.rows.push_back(entity("top", {{"site", mark()}}));
  for (std::size_t i = 0; i < quillet::graph::walks::kMaxWalkNodes; ++i) {
    grid.rows.push_back(entity("n" + std::to_string(i), {{"siteRef", ref("top")}}));
  }
  auto big = EntityGraph::from_grid(grid);
  ASSERT_TRUE(big.has_value());
  RunningServer srv{HaystackServer(SharedGraph(std::move(*big)))};
  const std::string limit = "hierarchy walk exceeds " + std::to_string(quillet::graph::walks::kMaxWalkNodes) + " nodes";
  auto tree = post(srv.port(), "/api/graph/tree", kVer + "root\n@top\n");
  EXPECT_EQ(tree.status, 400);
  EXPECT_EQ(tree.dis(), limit);
  auto flow = post(srv.port(), "/api/graph/flow", kVer + "root\n@top\n");
  EXPECT_EQ(flow.status, 400);
  EXPECT_EQ(flow.dis(), limit);
  // Down to a depth that keeps the walk small, the same root is fine.
  auto shallow = post(srv.port(), "/api/graph/tree", kVer + "root,maxDepth\n@top,0\n");
  EXPECT_EQ(shallow.status, 200);
  EXPECT_EQ(shallow.grid().rows.size(), 1u);
}

TEST(GraphNeighbors, HopsRefTypesAndErrors) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();
  struct Case {
    std::string row;  // header and cells after the version line
    V nodes;
    std::set<std::string> edges;
  };
  const Case cases[] = {
      {"id\n@ahu1\n",
       {"ahu1", "p1", "site1", "space1"},
       {"ahu1:siteRef:site1", "ahu1:spaceRef:space1", "p1:equipRef:ahu1"}},
      {"id,hops\n\"ahu1\",0\n", {"ahu1"}, {}},
      {"id,hops\n@ahu1,-2\n", {"ahu1"}, {}},
      {"id,hops,refTypes\n@p1,1,\"siteRef, equipRef\"\n",
       {"ahu1", "p1", "site1"},
       {"p1:equipRef:ahu1", "p1:siteRef:site1"}},
      {"id,hops,refTypes\n@p1,1,\"   \"\n", {"p1"}, {}},
      {"id,hops,refTypes\n@p1,5,\"equipRef,\"\n", {"ahu1", "p1"}, {"p1:equipRef:ahu1"}},
      // Far enough, the whole connected part, with the dangling edge.
      {"id,hops\n@dangler,1E300\n",
       {"ahu1", "ahu2", "dangler", "p1", "p2", "site1", "space1"},
       {"space1:siteRef:site1", "ahu1:siteRef:site1", "ahu1:spaceRef:space1", "ahu2:siteRef:site1",
        "p1:equipRef:ahu1", "p1:siteRef:site1", "p2:equipRef:dangler", "p2:siteRef:site1",
        "dangler:siteRef:ghost"}},
  };
  for (const Case& c : cases) {
    auto r = post(port, "/api/graph/neighbors", kVer + c.row);
    ASSERT_EQ(r.status, 200) << c.row << r.body;
    auto g = r.grid();
    EXPECT_EQ(ids(g), c.nodes) << c.row;  // in id order
    auto eg = edge_grid(g);
    EXPECT_EQ(col_names(eg), (V{"edgeId", "source", "target", "label"}));
    EXPECT_EQ(edge_ids(eg, "edgeId"), c.edges) << c.row;
  }
  // One node: at the start of its layer.
  auto single = post(port, "/api/graph/neighbors", kVer + "id,hops\n@ahu1,0\n").grid();
  ASSERT_EQ(single.rows.size(), 1u);
  EXPECT_EQ(text(single.rows[0], "posX"), "0");
  EXPECT_EQ(text(single.rows[0], "nodeType"), "equip");

  struct Err {
    std::string body;
    int status;
    std::string message;
  };
  const Err errs[] = {
      {kVer + "id\n", 400, "request grid has no rows"},
      {kVer + "hops\n2\n", 400, "'id' Ref is required"},
      {kVer + "id\nM\n", 400, "'id' Ref is required"},
      {kVer + "id\n@ghost\n", 404, "entity not found: ghost"},
  };
  for (const Err& e : errs) {
    auto r = post(port, "/api/graph/neighbors", e.body);
    EXPECT_EQ(r.status, e.status) << e.body;
    EXPECT_EQ(r.dis(), e.message) << e.body;
  }
}

TEST(GraphPath, ChainsAndErrors) {
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();

  // p1 -> site1 <- ahu2: refs followed either way.
  auto r = post(port, "/api/graph/path", kVer + "from,to\n@p1,\"ahu2\"\n");
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  EXPECT_EQ(ids(g), (V{"p1", "site1", "ahu2"}));
  for (std::size_t i = 0; i < g.rows.size(); ++i) EXPECT_EQ(text(g.rows[i], "pathIndex"), std::to_string(i));
  auto names = col_names(g);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(text(g.rows[1], "dis"), "Main");  // whole entities

  // The same id twice: one row, also for an id no entity has.
  auto same = post(port, "/api/graph/path", kVer + "from,to\n@ahu1,@ahu1\n").grid();
  ASSERT_EQ(same.rows.size(), 1u);
  EXPECT_TRUE(same.rows[0].has("equip"));
  auto ghost = post(port, "/api/graph/path", kVer + "from,to\n@ghost,@ghost\n").grid();
  ASSERT_EQ(ghost.rows.size(), 1u);
  EXPECT_EQ(col_names(ghost), (V{"id", "pathIndex"}));
  EXPECT_EQ(text(ghost.rows[0], "pathIndex"), "0");

  // No chain, or an end that names no entity: the empty grid, status 200.
  for (const char* row : {"@ghost,@p1\n", "@p1,@ghost\n", "@dev1,@p1\n"}) {
    auto none = post(port, "/api/graph/path", kVer + "from,to\n" + row);
    ASSERT_EQ(none.status, 200) << row;
    EXPECT_TRUE(is_empty_grid(none.grid())) << row;
  }

  struct Err {
    std::string body;
    std::string message;
  };
  const Err errs[] = {
      {kVer + "from,to\n", "request grid has no rows"},
      {kVer + "to\n@p1\n", "'from' Ref is required"},
      {kVer + "x\n1\n", "'from' Ref is required"},
      {kVer + "from,to\n@p1,5\n", "'to' Ref is required"},
  };
  for (const Err& e : errs) {
    auto er = post(port, "/api/graph/path", e.body);
    EXPECT_EQ(er.status, 400) << e.body;
    EXPECT_EQ(er.dis(), e.message) << e.body;
  }
}

TEST(GraphStats, Counts) {
  auto stats = [](const RunningServer& srv, Headers h = {}) {
    auto r = get(srv.port(), "/api/graph/stats", std::move(h));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/zinc");
    return r.grid();
  };
  auto rows_of = [](const HGrid& g) {
    V out;
    for (const auto& r : g.rows) {
      out.push_back(text(r, "metric") + "=" + text(r, "value") +
                    (r.has("detail") ? "/" + text(r, "detail") : std::string()));
    }
    return out;
  };

  {
    RunningServer srv{HaystackServer(SharedGraph(EntityGraph()))};
    auto g = stats(srv);
    EXPECT_EQ(col_names(g), (V{"metric", "value", "detail"}));
    EXPECT_EQ(rows_of(g), (V{"totalEntities=0", "totalEdges=0", "connectedComponents=0"}));
  }
  {
    RunningServer srv{HaystackServer(graph_of({
        entity("s", {{"site", mark()}}),
        entity("e1", {{"equip", mark()}, {"siteRef", ref("s")}}),
        entity("e2", {{"equip", mark()}, {"siteRef", ref("s")}}),
    }))};
    // Whatever the Accept header asks for, the answer is Zinc.
    auto g = stats(srv, {{"Accept", "application/json"}});
    EXPECT_EQ(rows_of(g), (V{"totalEntities=3", "totalEdges=2", "connectedComponents=1",
                             "entityType=2/equip", "entityType=1/site", "refType=2/siteRef"}));
  }
  {
    // A dangling ref is counted but joins nothing; two entities naming each
    // other are one component; site and equip together count as a site.
    RunningServer srv{HaystackServer(graph_of({
        entity("lone", {{"point", mark()}, {"equipRef", ref("ghost")}}),
        entity("x", {{"site", mark()}, {"equip", mark()}, {"peerRef", ref("y")}}),
        entity("y", {{"site", mark()}, {"peerRef", ref("x")}}),
    }))};
    auto g = stats(srv);
    auto rows = rows_of(g);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(V(rows.begin(), rows.begin() + 5),
              (V{"totalEntities=3", "totalEdges=3", "connectedComponents=2", "entityType=2/site",
                 "entityType=1/point"}));
    EXPECT_EQ(rows[5], "refType=2/peerRef");
    EXPECT_EQ(rows[6], "refType=1/equipRef");
  }
}

TEST(GraphStats, CountComponents) {
  struct Case {
    std::vector<HDict> entities;
    std::vector<Edge> edges;
    std::size_t components;
  };
  const Case cases[] = {
      {{}, {Edge{"a", "r", "b"}}, 0},
      {{entity("a"), entity("b"), entity("c")}, {}, 3},
      {{entity("a"), entity("b"), entity("c")}, {Edge{"a", "r", "b"}, Edge{"b", "r", "c"}}, 1},
      {{entity("a"), entity("b")}, {Edge{"a", "r", "ghost"}, Edge{"ghost", "r", "b"}}, 2},
      // An entity without a Ref id is a component of its own.
      {{entity("a"), HDict::from_entries({{"dis", Kind("x")}})}, {Edge{"a", "r", "a"}}, 2},
      // Two chains joined in the middle, then closed in a ring.
      {{entity("a"), entity("b"), entity("c"), entity("d"), entity("e")},
       {Edge{"a", "r", "b"}, Edge{"c", "r", "d"}, Edge{"b", "r", "d"}, Edge{"e", "r", "a"},
        Edge{"d", "r", "e"}},
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(gops::count_components(c.entities, c.edges), c.components);

  // A long chain joined from its far end stays within the stack: the root
  // lookup does not recurse.
  std::vector<HDict> chain;
  std::vector<Edge> links;
  const std::size_t n = 200000;
  for (std::size_t i = 0; i < n; ++i) {
    chain.push_back(entity("c" + std::to_string(i)));
    if (i > 0) links.push_back(Edge{"c" + std::to_string(i), "r", "c" + std::to_string(i - 1)});
  }
  EXPECT_EQ(gops::count_components(chain, links), 1u);
}

TEST(GraphOps, RoutesAndPermission) {
  // Each graph route is registered with its one method (others are 405)
  // and needs the read permission.
  RunningServer srv{HaystackServer(building())};
  const auto port = srv.port();
  for (const char* path : {"/api/graph/flow", "/api/graph/edges", "/api/graph/tree",
                           "/api/graph/neighbors", "/api/graph/path"}) {
    EXPECT_EQ(get(port, path).status, 405) << path;
    EXPECT_EQ(zelvane::app::required_permission(path), "read") << path;
  }
  EXPECT_EQ(post(port, "/api/graph/stats", "").status, 405);
  EXPECT_EQ(zelvane::app::required_permission("/api/graph/stats"), "read");
  EXPECT_EQ(get(port, "/api/graph/nope").status, 404);
}
