// The route table: every route in its place, with its method.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvane/app.hpp"

TEST(RouteTable, OrderAndMethods) {
  zelvane::ops::RouteTable table;
  // configure fills the table, and routes() lists them in registration order, so this test pins
  // the order as well as the set.
  zelvane::ops::configure(table);
  std::vector<std::string> got;
  for (const auto& r : table.routes()) {
    // Each entry is "METHOD path", so a failure shows exactly which route or method differs.
    got.push_back(r.method + " " + r.path);
  }
  const std::vector<std::string> want = {
      "GET /api/about",          "GET /api/ops",          "GET /api/formats",
      "POST /api/read",          "POST /api/changes",     "POST /api/nav",
      "POST /api/defs",          "POST /api/libs",        "POST /api/watchSub",
      "POST /api/watchPoll",     "POST /api/watchUnsub",  "POST /api/pointWrite",
      "POST /api/hisRead",       "POST /api/hisWrite",    "POST /api/invokeAction",
      "POST /api/specs",         "POST /api/spec",        "POST /api/loadLib",
      "POST /api/unloadLib",     "POST /api/exportLib",   "POST /api/validate",
      "POST /api/export",        "POST /api/import",      "GET /api/rdf/turtle",
      "GET /api/rdf/jsonld",     "POST /api/close",       "GET /api/system/status",
      "POST /api/system/backup", "POST /api/system/restore", "GET /api/federation/status",
      "POST /api/federation/sync", "POST /api/federation/sync/{name}",
      "POST /api/graph/flow",    "POST /api/graph/edges", "POST /api/graph/tree",
      "POST /api/graph/neighbors", "POST /api/graph/path", "GET /api/graph/stats",
  };
  // 38 routes: 8 GET, 30 POST.
  EXPECT_EQ(want.size(), 38u);
  // Comparing whole vectors means any added, removed, reordered or re-methoded route fails;
  // "{name}" is compared as literal text.
  EXPECT_EQ(got, want);
}
