// invokeAction, export and import over HTTP: request errors, the local
// registry, rows forwarded to a connector's remote, merges, and the row that
// ends a failing import.
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "helpers.hpp"

using namespace server_test;
using namespace entops_test;
using quillet::kinds::Remove;
using quillet::kinds::Symbol;
using zelvane::app::HaystackServer;

namespace {

// Captures the records of one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string name) : name_(std::move(name)) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%n|%v");
    spdlog::drop(name_);
    logger_ = std::make_shared<spdlog::logger>(name_, sink);
    spdlog::register_logger(logger_);
  }
  ~LogCapture() { spdlog::drop(name_); }
  std::string text() {
    logger_->flush();
    return out_.str();
  }

 private:
  std::string name_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
};

std::string invoke_body(const std::string& rows, const std::string& cols = "id,action") {
  return kVer + cols + "\n" + rows;
}

}  // namespace

TEST(InvokeAction, RequestsAndLocalEntities) {
  LogCapture log("zelvane::ops::invoke");
  RunningServer srv{HaystackServer(site_and_equip())};
  const auto port = srv.port();

  struct Case {
    std::string body;
    int status;
    std::string dis;
  };
  const std::string kIdMsg = "request row must have an 'id' column with a Ref value";
  const std::string kActionMsg = "request row must have an 'action' column with a Str value";
  const std::vector<Case> cases = {
      {kVer + "id,action\n", 400, "request grid has no rows"},
      {invoke_body("\"s1\",\"go\"\n"), 400, kIdMsg},
      {invoke_body("\"s1\"\n", "id"), 400, kIdMsg},  // the id is checked before the action
      {invoke_body("@s1,^go\n"), 400, kActionMsg},
      {invoke_body("@s1\n", "id"), 400, kActionMsg},
      {invoke_body("@nowhere,\"go\"\n"), 404, "entity not found: nowhere"},
      // Only the first row counts; the registry is empty.
      {invoke_body("@s1,\"restart\"\n@e1,\"stop\"\n\"x\",\n"), 400, "unknown action: restart"},
      {invoke_body("@e1,\"\"\n"), 400, "unknown action: "},
  };
  for (const auto& c : cases) {
    auto r = post(port, "/api/invokeAction", c.body, kZinc);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.dis(), c.dis) << c.body;
  }
  auto bad = post(port, "/api/invokeAction", "{\"_kind\":\"grid\"}", kZinc);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.dis().rfind("failed to decode request: ", 0), 0u) << bad.body;

  // Local invocations are logged before the answer; misses are not.
  const std::string text = log.text();
  EXPECT_NE(text.find("info|zelvane::ops::invoke|invokeAction: id=s1 action=restart\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("invokeAction: id=e1 action=\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nowhere"), std::string::npos) << text;
  EXPECT_EQ(text.find("action=stop"), std::string::npos) << text;
}

TEST(InvokeAction, ForwardedToConnector) {
  ScriptedConnector rc({"ahu", "s1"});
  HGrid remote_answer;
  remote_answer.meta.set("note", Kind("from remote"));
  remote_answer.cols = {HCol("result"), HCol("code")};
  remote_answer.rows.push_back(dict({{"result", Kind("done")}, {"code", Kind(Number(7))}}));
  rc.remote->op_answer = remote_answer;
  zelvane::federation::Federation fed;
  fed.connectors.push_back(rc.conn);
  // An id that the graph holds stays local even when a cache holds it too.
  auto graph = site_and_equip();
  ASSERT_TRUE(graph.add(dict({{"id", Kind(HRef("r1:s1"))}})).has_value());
  RunningServer srv{HaystackServer(graph).with_federation(std::move(fed))};
  const auto port = srv.port();

  // The remote's grid comes back whole, re-encoded for the caller's Accept.
  Headers json = {{"Content-Type", "text/zinc"}, {"Accept", "application/json"}};
  auto r = post(port, "/api/invokeAction", invoke_body("@r1:ahu,\"reset\",42\n", "id,action,arg"),
                json);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto g = r.grid();
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"result", "code"}));
  ASSERT_EQ(g.rows.size(), 1u);
  EXPECT_EQ(*g.rows[0].get("result")->str(), "done");
  EXPECT_EQ(*g.meta.get("note")->str(), "from remote");

  EXPECT_EQ(post(port, "/api/invokeAction", invoke_body("@r1:s1,\"reset\"\n"), kZinc).dis(),
            "unknown action: reset");
  auto sent = rc.calls("invokeAction");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "ahu reset");  // the remote's own id

  // A failed remote call answers 500 and drops the connection.
  rc.remote->op_answer = std::unexpected(std::string("server error: boom"));
  r = post(port, "/api/invokeAction", invoke_body("@r1:ahu,\"reset\"\n"), kZinc);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.dis(), "federation proxy error: invokeAction failed: server error: boom");
  EXPECT_FALSE(rc.conn->client().has_value());
  EXPECT_FALSE(rc.conn->connected.load());

  // The next call connects anew; a remote that cannot be reached is a 500
  // with the connection's error.
  {
    std::lock_guard l(rc.remote->mu);
    rc.remote->ws_ok = rc.remote->http_ok = false;
  }
  r = post(port, "/api/invokeAction", invoke_body("@r1:ahu,\"reset\"\n"), kZinc);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.dis(), "federation proxy error: connection failed: connection error: http refused");
}

TEST(Export, WholeGraph) {
  auto graph = empty_graph();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // An empty graph: the empty grid. Any body and Content-Type are ignored.
  auto r = post(port, "/api/export", "{not a grid", {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  EXPECT_TRUE(g.cols.empty());
  EXPECT_TRUE(g.rows.empty());

  ASSERT_TRUE(graph.add(dict({{"id", Kind(HRef("s1"))}, {"site", Kind(Marker{})}})).has_value());
  ASSERT_TRUE(graph
                  .add(dict({{"id", Kind(HRef("e1"))},
                             {"equip", Kind(Marker{})},
                             {"siteRef", Kind(HRef("s1"))}}))
                  .has_value());
  r = post(port, "/api/export", "", {{"Accept", "text/zinc;q=0.5, application/json"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  g = r.grid();
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"equip", "id", "site", "siteRef"}));
  ASSERT_EQ(g.rows.size(), 2u);
  for (const auto& row : g.rows) {
    const std::string id = row.get("id")->ref()->val;
    EXPECT_EQ(row.has("site"), id == "s1");
    EXPECT_EQ(row.has("siteRef"), id == "e1");
  }
}

TEST(Export, LargeGraphIsOneBodyAndImportsBack) {
  auto source = empty_graph();
  for (int i = 0; i < 25'010; ++i) {
    ASSERT_TRUE(source
                    .add(dict({{"id", Kind(HRef(fmt::format("p{}", i)))},
                               {"point", Kind(Marker{})},
                               {"n", Kind(Number(i))}}))
                    .has_value());
  }
  RunningServer from{HaystackServer(source)};
  auto exported = post(from.port(), "/api/export", "");
  ASSERT_EQ(exported.status, 200);
  EXPECT_FALSE(exported.chunked);

  auto target = empty_graph();
  RunningServer to{HaystackServer(target)};
  auto r = post(to.port(), "/api/import", exported.body, kZinc);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(count_of(r), 25'010);
  EXPECT_EQ(target.len(), 25'010u);
  auto p77 = target.get("p77");
  ASSERT_TRUE(p77.has_value());
  EXPECT_TRUE(p77->has("point"));
  EXPECT_EQ(p77->get("n")->number()->val, 77);
}

TEST(Import, LocalRows) {
  auto graph = site_and_equip();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // Nothing to take: no rows, or no Ref ids.
  EXPECT_EQ(count_of(post(port, "/api/import", kVer + "id\n", kZinc)), 0);
  EXPECT_EQ(count_of(post(port, "/api/import", kVer + "id,dis\n\"s1\",\"x\"\n,\"y\"\n", kZinc)), 0);
  EXPECT_EQ(str_tag(graph.get("s1"), "dis"), "One");

  // An existing id merges (Remove deletes a tag, other tags stay); a new id
  // is added; the same id twice is taken twice.
  auto body = json4(rows_of({
      dict({{"id", Kind(HRef("e1"))}, {"siteRef", Kind(Remove{})}, {"dis", Kind("AHU")}}),
      dict({{"id", Kind(HRef("n1"))}, {"point", Kind(Marker{})}}),
      dict({{"id", Kind("not a ref")}, {"dis", Kind("skipped")}}),
      dict({{"id", Kind(HRef("n1"))}, {"dis", Kind("New")}}),
  }));
  auto r = post(port, "/api/import", body,
                {{"Content-Type", "application/json"}, {"Accept", "application/json;v=3"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json;v=3");
  EXPECT_EQ(count_of(r), 3);
  auto e1 = graph.get("e1");
  EXPECT_EQ(str_tag(e1, "siteRef"), "<none>");
  EXPECT_EQ(str_tag(e1, "dis"), "AHU");
  EXPECT_TRUE(e1->has("equip"));
  auto n1 = graph.get("n1");
  EXPECT_TRUE(n1 && n1->has("point"));
  EXPECT_EQ(str_tag(n1, "dis"), "New");
  EXPECT_EQ(graph.len(), 3u);

  auto bad = post(port, "/api/import", "ver:\"3.0\"\nid\n@x\n", {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.dis().rfind("failed to decode request: ", 0), 0u) << bad.body;
}

TEST(Import, ConnectorRows) {
  ScriptedConnector rc({"p9", "w1"});
  zelvane::federation::Federation fed;
  fed.connectors.push_back(rc.conn);
  auto graph = empty_graph();
  // The connector's cache is asked first, even for an id the graph holds.
  ASSERT_TRUE(graph.add(dict({{"id", Kind(HRef("r1:w1"))}, {"dis", Kind("local")}})).has_value());
  RunningServer srv{HaystackServer(graph).with_federation(std::move(fed))};
  const auto port = srv.port();

  auto body = json4(rows_of({
      dict({{"id", Kind(HRef("r1:p9"))},
            {"equipRef", Kind(HRef("r1:ahu", std::string("AHU")))},
            {"otherRef", Kind(HRef("x:ahu"))},
            {"ref", Kind(HRef("r1:keep"))},
            {"dis", Kind("Nine")}}),
      dict({{"id", Kind(HRef("loc"))}, {"site", Kind(Marker{})}}),
      dict({{"id", Kind(HRef("r1:w1"))}, {"dis", Kind("remote")}}),
  }));
  auto r = post(port, "/api/import", body, {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count_of(r), 3);
  EXPECT_EQ(str_tag(graph.get("r1:w1"), "dis"), "local");
  EXPECT_TRUE(graph.contains("loc"));
  EXPECT_FALSE(graph.contains("r1:p9"));

  // One remote call per row, the prefix gone from `id` and the *Ref tags
  // that carry it, nothing else touched.
  auto sent = rc.calls("import");
  ASSERT_EQ(sent.size(), 2u);
  const HGrid& first = sent[0].request;
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(first.cols.size(), first.rows[0].size());
  EXPECT_TRUE(first.meta.empty());
  const HDict& row = first.rows[0];
  EXPECT_EQ(row.get("id")->ref()->val, "p9");
  EXPECT_EQ(row.get("equipRef")->ref()->val, "ahu");
  EXPECT_EQ(row.get("equipRef")->ref()->dis, std::optional<std::string>("AHU"));
  EXPECT_EQ(row.get("otherRef")->ref()->val, "x:ahu");
  EXPECT_EQ(row.get("ref")->ref()->val, "r1:keep");
  EXPECT_EQ(sent[1].request.rows.at(0).get("id")->ref()->val, "w1");

  // A failing forward ends the import and names the row: the rows before it
  // stay, the rows after it are not looked at.
  rc.remote->op_answer = std::unexpected(std::string("server error: boom"));
  body = json4(rows_of({
      dict({{"id", Kind(HRef("before"))}}),
      dict({{"id", Kind(HRef("r1:p9"))}}),
      dict({{"id", Kind(HRef("after"))}}),
  }));
  r = post(port, "/api/import", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.dis(), "federation import failed for r1:p9 (row 1): import failed: server error: boom");
  EXPECT_TRUE(graph.contains("before"));
  EXPECT_FALSE(graph.contains("after"));
  EXPECT_FALSE(rc.conn->connected.load());
}
