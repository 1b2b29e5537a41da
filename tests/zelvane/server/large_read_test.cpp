// Reads that may be large (filters over a graph of thousands of entities,
// thousands of ids) are built away from the connection's worker: their
// answers and errors are the same as for any read.
#include <gtest/gtest.h>

#include <string>

#include "quillet/graph/entity_graph.hpp"
#include "support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using zelvane::app::HaystackServer;

TEST(LargeRead, AnswersAndErrorsOverManyEntities) {
  SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  for (int i = 0; i < 3000; ++i) {
    (void)g.add(HDict::from_entries({{"id", Kind(HRef("p" + std::to_string(i)))},
                                     {"point", Kind(Marker{})},
                                     {"curVal", Kind(Number(double(i)))}}));
  }
  RunningServer srv{HaystackServer(g)};
  const auto port = srv.port();
  const std::string ver = "ver:\"3.0\"\n";

  struct Case {
    std::string body;
    int status;
    std::size_t rows;  // for 200
    std::string dis;   // for errors
  };
  const Case cases[] = {
      {ver + "filter\n\"curVal > 2990\"\n", 200, 9, ""},
      {ver + "filter,limit\n\"*\",5\n", 200, 5, ""},
      {ver + "filter\n\"*\"\n", 200, 3000, ""},
      {ver + "filter\n\"point and (\"\n", 400, 0, "filter error: filter error: "},
      {ver + "filter\n5\n", 400, 0, "filter must be a Str value"},
      {ver + "other\n1\n", 400, 0, "request must have 'id' or 'filter' column"},
  };
  for (const auto& c : cases) {
    auto r = post(port, "/api/read", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << r.error;
    if (c.status == 200) {
      EXPECT_EQ(r.grid().rows.size(), c.rows) << c.body;
    } else {
      EXPECT_TRUE(r.dis().starts_with(c.dis)) << r.dis();
    }
  }

  // 2,500 ids, every fifth one unknown: the hits in request order, then
  // the id-only rows of the misses.
  std::string ids = ver + "id\n";
  for (int i = 0; i < 2500; ++i) {
    ids += (i % 5 == 4 ? "@missing" : "@p") + std::to_string(i) + "\n";
  }
  auto r = post(port, "/api/read", ids);
  ASSERT_EQ(r.status, 200) << r.error;
  auto grid = r.grid();
  ASSERT_EQ(grid.rows.size(), 2500u);
  EXPECT_EQ(grid.rows[0].get("id")->ref()->val, "p0");
  EXPECT_EQ(grid.rows[1999].get("id")->ref()->val, "p2498");
  EXPECT_EQ(grid.rows[2000].get("id")->ref()->val, "missing4");
  EXPECT_EQ(grid.rows[2000].get("point"), nullptr);
}
