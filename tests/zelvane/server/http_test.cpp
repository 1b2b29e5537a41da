// The server over real HTTP on 127.0.0.1: routes, the open ops, read, nav,
// changes, error grids, content negotiation, body handling and streaming.
#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "quillet/graph/entity_graph.hpp"
#include "zelvane/connector.hpp"
#include "zelvane/federation.hpp"
#include "support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using quillet::kinds::Remove;
using zelvane::app::HaystackServer;

namespace {

SharedGraph empty_graph() { return SharedGraph(quillet::graph::entity_graph::EntityGraph()); }

HDict dict(std::vector<HDict::Entry> entries) { return HDict::from_entries(std::move(entries)); }

HDict site(const std::string& id, const std::string& dis) {
  return dict({{"id", Kind(HRef(id))}, {"site", Kind(Marker{})}, {"dis", Kind(dis)}});
}

// s1, s2 (sites), e1 (equip of s1), p1 (point of e1).
SharedGraph small_graph() {
  auto g = empty_graph();
  EXPECT_TRUE(g.add(site("s1", "Site One")).has_value());
  EXPECT_TRUE(g.add(dict({{"id", Kind(HRef("s2", std::string("Second")))},
                          {"site", Kind(Marker{})},
                          {"dis", Kind(Number(3.0))}}))
                  .has_value());
  EXPECT_TRUE(g.add(dict({{"id", Kind(HRef("e1"))},
                          {"equip", Kind(Marker{})},
                          {"siteRef", Kind(HRef("s1"))},
                          {"dis", Kind("AHU")}}))
                  .has_value());
  EXPECT_TRUE(g.add(dict({{"id", Kind(HRef("p1"))},
                          {"point", Kind(Marker{})},
                          {"equipRef", Kind(HRef("e1"))},
                          {"area", Kind(Number(12.5, std::string("m²")))}}))
                  .has_value());
  return g;
}

std::vector<std::string> col_names(const HGrid& g) {
  std::vector<std::string> out;
  for (const auto& c : g.cols) out.push_back(c.name);
  return out;
}

std::string cell_ref(const HDict& row, const char* name) {
  const Kind* k = row.get(name);
  return k != nullptr && k->ref() != nullptr ? k->ref()->val : std::string("<none>");
}

const std::string kZincVer = "ver:\"3.0\"\n";

}  // namespace

TEST(ServerHttp, OpenOpsAndRouting) {
  RunningServer srv{HaystackServer(empty_graph())};
  const auto port = srv.port();

  auto about = get(port, "/api/about");
  ASSERT_EQ(about.status, 200) << about.error;
  EXPECT_EQ(about.header("content-type"), "text/zinc");
  auto ag = about.grid();
  ASSERT_EQ(ag.rows.size(), 1u);
  EXPECT_EQ(col_names(ag), (std::vector<std::string>{"haystackVersion", "serverName",
                                                     "serverVersion", "productName", "productUri",
                                                     "moduleName", "moduleVersion"}));
  EXPECT_EQ(*ag.rows[0].get("haystackVersion"), Kind("4.0"));
  EXPECT_TRUE(ag.rows[0].get("productUri")->template is<quillet::kinds::Uri>() == true);

  auto ops = get(port, "/api/ops");
  ASSERT_EQ(ops.status, 200);
  auto og = ops.grid();
  EXPECT_EQ(col_names(og), (std::vector<std::string>{"name", "summary"}));
  ASSERT_EQ(og.rows.size(), 21u);
  EXPECT_EQ(*og.rows.front().get("name"), Kind("about"));
  EXPECT_EQ(*og.rows.back().get("name"), Kind("graph/stats"));

  auto formats = get(port, "/api/formats", {{"Accept", "application/json"}});
  ASSERT_EQ(formats.status, 200);
  EXPECT_EQ(formats.header("content-type"), "application/json");
  auto fg = formats.grid();
  ASSERT_EQ(fg.rows.size(), 4u);
  EXPECT_EQ(*fg.rows[3].get("mime"), Kind("application/json;v=3"));
  EXPECT_EQ(get(port, "/api/formats", {{"Accept", "text/trio"}}).header("content-type"),
            "text/trio");
  auto bin = get(port, "/api/ops", {{"Accept", "application/x-haystack-binary"}});
  EXPECT_EQ(bin.header("content-type"), "application/x-haystack-binary");
  EXPECT_EQ(bin.body.substr(0, 3), "HBF");

  // Router answers: wrong method 405, unknown path 404 (no users).
  EXPECT_EQ(post(port, "/api/about", "").status, 405);
  EXPECT_EQ(get(port, "/api/read").status, 405);
  EXPECT_EQ(get(port, "/api/nosuchop").status, 404);
  EXPECT_EQ(get(port, "/api/system").status, 404);
  EXPECT_EQ(get(port, "/api/ops?x=1").status, 200);

  // close without users: the empty grid.
  auto close = post(port, "/api/close", "");
  EXPECT_EQ(close.status, 200);
  EXPECT_TRUE(close.grid().cols.empty());
}

TEST(ServerHttp, ReadByIdAndFilter) {
  RunningServer srv{HaystackServer(small_graph())};
  const auto port = srv.port();

  // Local hits in request order, then id-only rows; non-Ref ids skipped.
  auto r = post(port, "/api/read", kZincVer + "id\n@s1\n@zz\n\"e1\"\n@e1\n");
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(cell_ref(g.rows[0], "id"), "s1");
  EXPECT_EQ(cell_ref(g.rows[1], "id"), "e1");
  EXPECT_EQ(cell_ref(g.rows[2], "id"), "zz");
  EXPECT_EQ(g.rows[2].size(), 1u);
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"dis", "equip", "id", "site", "siteRef"}));

  // Only misses: one `id` column.
  auto miss = post(port, "/api/read", kZincVer + "id\n@x\n@y\n").grid();
  EXPECT_EQ(col_names(miss), (std::vector<std::string>{"id"}));
  EXPECT_EQ(miss.rows.size(), 2u);
  // An id column without rows: the empty grid.
  EXPECT_TRUE(post(port, "/api/read", kZincVer + "id\n").grid().cols.empty());

  struct Case {
    std::string filter_row;
    size_t rows;
  };
  for (const auto& c : std::vector<Case>{{"\"site\"", 2},
                                         {"\"site\",1", 1},
                                         {"\"site\",0", 2},
                                         {"\"site\",-5", 2},
                                         {"\"site\",\"x\"", 2},
                                         {"\"*\",3", 3},
                                         {"\"*\",2.9", 2},
                                         {"\"*\"", 4},
                                         {"\"equipRef->siteRef==@s1\"", 1},
                                         {"\"nothing\"", 0}}) {
    auto fr = post(port, "/api/read", kZincVer + "filter,limit\n" + c.filter_row + "\n");
    ASSERT_EQ(fr.status, 200) << c.filter_row << ": " << fr.body;
    EXPECT_EQ(fr.grid().rows.size(), c.rows) << c.filter_row;
  }

  // JSON request body and JSON answer.
  auto js = post(port, "/api/read", R"({"_kind":"grid","meta":{"ver":"3.0"},"cols":[{"name":"filter"}],"rows":[{"filter":"equip"}]})",
                 {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}});
  ASSERT_EQ(js.status, 200) << js.body;
  EXPECT_EQ(js.header("content-type"), "application/json");
  EXPECT_EQ(js.grid().rows.size(), 1u);
  // Both columns: read by id.
  EXPECT_EQ(post(port, "/api/read", kZincVer + "id,filter\n@p1,\"site\"\n").grid().rows.size(), 1u);
}

TEST(ServerHttp, ErrorGrids) {
  RunningServer srv{HaystackServer(small_graph())};
  const auto port = srv.port();
  struct Case {
    std::string body;
    int status;
    std::string dis_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {kZincVer + "x\n1\n", 400, "request must have 'id' or 'filter' column"},
           {kZincVer + "filter\n", 400, "request grid has no rows"},
           {kZincVer + "filter\n1\n", 400, "filter must be a Str value"},
           {kZincVer + "filter\n\"site and\"\n", 400, "filter error: filter error: "},
           {kZincVer + "filter\n\" *\"\n", 400, "filter error: filter error: "},
           {"not zinc at all {", 400, "failed to decode request: "},
       }) {
    // Error grids are Zinc whatever Accept asks for.
    auto r = post(port, "/api/read", c.body, {{"Accept", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.header("content-type"), "text/zinc");
    auto g = r.grid();
    EXPECT_TRUE(g.cols.empty());
    EXPECT_TRUE(g.rows.empty());
    EXPECT_TRUE(r.dis().starts_with(c.dis_prefix)) << r.dis();
  }
  // A JSON body declared as Zinc (unknown type) fails to decode.
  auto wrong = post(port, "/api/read", R"({"_kind":"grid"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(wrong.status, 400);
}

TEST(ServerHttp, ContentNegotiation) {
  RunningServer srv{HaystackServer(small_graph())};
  const auto port = srv.port();
  struct Case {
    std::string accept;
    std::string mime;
  };
  for (const auto& c : std::vector<Case>{
           {"", "text/zinc"},
           {"*/*", "text/zinc"},
           {"application/json;q=0.5, text/trio", "text/trio"},
           {"text/trio;q=0.8, application/json;q=0.8", "text/trio"},
           {"application/json; v=3", "application/json;v=3"},
           {"text/html, application/xml;q=0.9", "text/zinc"},
           {"text/csv", "text/zinc"},
           {"*/*;q=0.1, text/trio;q=0.5", "text/trio"},
       }) {
    Headers h;
    if (!c.accept.empty()) h.emplace_back("Accept", c.accept);
    auto r = post(port, "/api/read", kZincVer + "filter\n\"site\"\n", h);
    ASSERT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.header("content-type"), c.mime) << c.accept;
    EXPECT_EQ(r.grid().rows.size(), 2u) << c.accept;
  }
  // Request bodies: JSON v3 by its parameter, Trio by its type.
  auto v3 = post(port, "/api/read",
                 R"({"meta":{"ver":"3.0"},"cols":[{"name":"id"}],"rows":[{"id":"r:s1"}]})",
                 {{"Content-Type", "application/json;charset=utf-8;v=3"}});
  ASSERT_EQ(v3.status, 200) << v3.body;
  EXPECT_EQ(v3.grid().rows.size(), 1u);
  auto trio = post(port, "/api/read", "filter: \"equip\"\n", {{"Content-Type", "text/trio"}});
  ASSERT_EQ(trio.status, 200) << trio.body;
  EXPECT_EQ(trio.grid().rows.size(), 1u);
}

TEST(ServerHttp, Nav) {
  RunningServer srv{HaystackServer(small_graph())};
  const auto port = srv.port();
  for (const std::string& body :
       {std::string(), std::string("  \n "), kZincVer + "navId\n", kZincVer + "navId\n\"\"\n",
        kZincVer + "navId\n42\n"}) {
    auto r = post(port, "/api/nav", body);
    ASSERT_EQ(r.status, 200) << body;
    auto g = r.grid();
    EXPECT_EQ(col_names(g), (std::vector<std::string>{"id", "dis", "navId"})) << body;
    EXPECT_EQ(g.rows.size(), 2u) << body;
    for (const auto& row : g.rows) {
      // navId is the id text, so it can be fed back.
      EXPECT_EQ(*row.get("navId"), Kind(cell_ref(row, "id")));
      if (cell_ref(row, "id") == "s2") {
        EXPECT_EQ(*row.get("dis"), Kind("Second"));
      }
    }
  }
  auto kids = post(port, "/api/nav", kZincVer + "navId\n@s1\n").grid();
  ASSERT_EQ(kids.rows.size(), 1u);
  EXPECT_EQ(cell_ref(kids.rows[0], "id"), "e1");
  EXPECT_EQ(*kids.rows[0].get("dis"), Kind("AHU"));
  // By Str id, and down to a leaf: p1 has no children.
  auto leaf = post(port, "/api/nav", kZincVer + "navId\n\"e1\"\n").grid();
  ASSERT_EQ(leaf.rows.size(), 1u);
  EXPECT_FALSE(leaf.rows[0].has("dis"));
  EXPECT_TRUE(post(port, "/api/nav", kZincVer + "navId\n@p1\n").grid().cols.empty());

  auto at = post(port, "/api/nav", kZincVer + "navId\n\"@s1\"\n");
  EXPECT_EQ(at.status, 404);
  EXPECT_EQ(at.dis(), "entity not found: @s1");
  EXPECT_EQ(post(port, "/api/nav", "{", {{"Content-Type", "application/json"}}).status, 400);
}

TEST(ServerHttp, Changes) {
  auto graph = small_graph();  // versions 1..4: four adds
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();
  ASSERT_TRUE(graph.update("p1", dict({{"curVal", Kind(Number(7.0))}, {"area", Kind(Remove{})}}))
                  .has_value());
  ASSERT_TRUE(graph.remove("s2").has_value());  // version 6

  auto all = post(port, "/api/changes", kZincVer + "version\n0\n");
  ASSERT_EQ(all.status, 200) << all.body;
  auto g = all.grid();
  EXPECT_EQ(*g.meta.get("curVer"), Kind(Number(6.0)));
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"version", "op", "ref", "ts", "entity"}));
  ASSERT_EQ(g.rows.size(), 6u);
  EXPECT_EQ(*g.rows[0].get("op"), Kind("add"));
  EXPECT_EQ(*g.rows[0].get("ref"), Kind("s1"));
  EXPECT_EQ(g.rows[0].get("entity")->dict()->get("dis")->str() != nullptr, true);
  const HDict& upd = g.rows[4];
  EXPECT_EQ(*upd.get("op"), Kind("update"));
  EXPECT_EQ(*upd.get("version"), Kind(Number(5.0)));
  const HDict* changed = upd.get("entity")->dict();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->size(), 2u);
  EXPECT_TRUE(changed->get("area")->is<Remove>());
  EXPECT_EQ(*g.rows[5].get("op"), Kind("remove"));
  EXPECT_FALSE(g.rows[5].has("entity"));
  EXPECT_GT(g.rows[5].get("ts")->number()->val, 0.0);

  struct Case {
    std::string version;
    size_t rows;
  };
  for (const auto& c : std::vector<Case>{
           {"4", 2}, {"4.9", 2}, {"6", 0}, {"99", 0}, {"-3", 6}, {"\"5\"", 6}, {"NaN", 6}}) {
    auto r = post(port, "/api/changes", kZincVer + "version\n" + c.version + "\n");
    ASSERT_EQ(r.status, 200) << c.version;
    auto cg = r.grid();
    EXPECT_EQ(cg.rows.size(), c.rows) << c.version;
    EXPECT_EQ(*cg.meta.get("curVer"), Kind(Number(6.0)));
    if (c.rows == 0) {
      EXPECT_TRUE(cg.cols.empty());
    }
  }
}

TEST(ServerHttp, ChangelogGapAndTruncation) {
  auto graph = SharedGraph(quillet::graph::entity_graph::EntityGraph::with_changelog_capacity(100));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(graph.add(site(fmt::format("x{}", i), "x")).has_value());
  }
  RunningServer srv{HaystackServer(graph)};
  auto gap = post(srv.port(), "/api/changes", kZincVer + "version\n5\n");
  ASSERT_EQ(gap.status, 200);
  auto g = gap.grid();
  EXPECT_EQ(*g.meta.get("err"), Kind("changelog gap: requested version 5, floor is 50"));
  EXPECT_TRUE(g.rows.empty());
  EXPECT_EQ(post(srv.port(), "/api/changes", kZincVer + "version\n50\n").grid().rows.size(), 100u);

  // More than 10,000 pending changes: the oldest 10,000 and the marks.
  auto busy = empty_graph();
  for (int i = 0; i < 10001; ++i) ASSERT_TRUE(busy.add(site(fmt::format("b{}", i), "b")).has_value());
  RunningServer srv2{HaystackServer(busy)};
  auto cut = post(srv2.port(), "/api/changes", kZincVer + "version\n0\n").grid();
  ASSERT_EQ(cut.rows.size(), 10000u);
  EXPECT_TRUE(cut.meta.has("truncated"));
  EXPECT_EQ(*cut.meta.get("maxRows"), Kind(Number(10000.0)));
  EXPECT_EQ(*cut.meta.get("curVer"), Kind(Number(10001.0)));
  EXPECT_EQ(*cut.rows.back().get("version"), Kind(Number(10000.0)));
  auto all = post(srv2.port(), "/api/changes", kZincVer + "version\n1\n").grid();
  EXPECT_EQ(all.rows.size(), 10000u);
  EXPECT_FALSE(all.meta.has("truncated"));
}

TEST(ServerHttp, KeepAliveAndContinue) {
  RunningServer srv{HaystackServer(small_graph())};
  const std::string body = kZincVer + "filter\n\"site\"\n";
  // Two pipelined requests on one connection, then one that closes it.
  std::string req = "GET /api/ops HTTP/1.1\r\nHost: x\r\n\r\n";
  req += fmt::format("POST /api/read HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  req += "GET /api/about HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = raw_exchange(srv.port(), req);
  size_t answers = 0;
  for (size_t at = out.find("HTTP/1.1 200 OK"); at != std::string::npos; at = out.find("HTTP/1.1 200 OK", at + 1)) ++answers;
  EXPECT_EQ(answers, 3u) << out;
  EXPECT_NE(out.find("moduleName"), std::string::npos);

  // Expect: 100-continue is honoured for ops that read a body.
  std::string cont = fmt::format(
      "POST /api/read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}", body.size(), body);
  out = raw_exchange(srv.port(), cont);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << out;

  // A malformed head is answered 400 and the connection closed.
  out = raw_exchange(srv.port(), "NOT HTTP\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
}

TEST(ServerHttp, LargeReadIsStreamed) {
  auto graph = empty_graph();
  for (int i = 0; i < 25001; ++i) {
    ASSERT_TRUE(graph.add(dict({{"id", Kind(HRef(fmt::format("e{}", i)))},
                                {"n", Kind(Number(i))},
                                {"point", Kind(Marker{})}}))
                    .has_value());
  }
  RunningServer srv{HaystackServer(graph)};
  auto big = post(srv.port(), "/api/read", kZincVer + "filter\n\"point\"\n");
  ASSERT_EQ(big.status, 200) << big.error;
  EXPECT_TRUE(big.chunked);
  EXPECT_EQ(big.chunks, 52u);  // the header, then 51 pieces of up to 500 rows
  EXPECT_EQ(big.grid().rows.size(), 25001u);

  // JSON streams as one chunk holding the whole grid.
  auto js = post(srv.port(), "/api/read", kZincVer + "filter\n\"point\"\n",
                 {{"Accept", "application/json"}});
  EXPECT_TRUE(js.chunked);
  EXPECT_EQ(js.chunks, 1u);
  EXPECT_EQ(js.grid().rows.size(), 25001u);

  // The binary format is sent whole.
  auto bin = post(srv.port(), "/api/read", kZincVer + "filter\n\"point\"\n",
                  {{"Accept", "application/x-haystack-binary"}});
  EXPECT_FALSE(bin.chunked);
  EXPECT_EQ(bin.body.substr(0, 3), "HBF");

  // Exactly 25,000 rows: whole.
  auto whole = post(srv.port(), "/api/read", kZincVer + "filter,limit\n\"point\",25000\n");
  EXPECT_FALSE(whole.chunked);
  EXPECT_EQ(whole.grid().rows.size(), 25000u);
}

TEST(ServerHttp, RequestBodies) {
  RunningServer srv{HaystackServer(small_graph())};
  const auto port = srv.port();
  const std::string read_sites = kZincVer + "filter\n\"site\"\n";

  // Exactly at the limit passes the framework; one byte more is 413.
  std::string at_limit = read_sites + std::string(zelvane::app::kBodyLimit - read_sites.size(), '\n');
  auto ok = post(port, "/api/read", at_limit);
  EXPECT_NE(ok.status, 413) << ok.error;
  auto over = post(port, "/api/read", at_limit + "\n");
  EXPECT_EQ(over.status, 413) << over.error;

  // zstd and gzip bodies are decoded before the op reads them.
  std::string z(ZSTD_compressBound(read_sites.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), read_sites.data(), read_sites.size(), 3));
  auto zr = post(port, "/api/read", z, {{"Content-Encoding", "zstd"}});
  ASSERT_EQ(zr.status, 200) << zr.body;
  EXPECT_EQ(zr.grid().rows.size(), 2u);

  auto gzip = [](const std::string& in) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = in.size();
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  auto gz = post(port, "/api/read", gzip(read_sites), {{"Content-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200) << gz.body;
  EXPECT_EQ(gz.grid().rows.size(), 2u);

  // A small zstd body that inflates past the limit is refused with 413.
  std::string bomb_src = read_sites + std::string(3 * 1024 * 1024, '\n');
  std::string bomb(ZSTD_compressBound(bomb_src.size()), '\0');
  bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), bomb_src.data(), bomb_src.size(), 3));
  ASSERT_LT(bomb.size(), 100000u);
  EXPECT_EQ(post(port, "/api/read", bomb, {{"Content-Encoding", "zstd"}}).status, 413);
  // Corrupt compressed data and bytes that are not UTF-8 are 400.
  EXPECT_EQ(post(port, "/api/read", "garbage", {{"Content-Encoding", "zstd"}}).status, 400);
  EXPECT_EQ(post(port, "/api/read", "ver:\"3.0\"\nfilter\n\"\xff\"\n").status, 400);
  EXPECT_EQ(post(port, "/api/read", read_sites, {{"Content-Type", "text/zinc; charset=utf-16"}}).status,
            400);
  // A Latin-1 body is converted to text before decoding.
  auto latin = post(port, "/api/read", "ver:\"3.0\"\nfilter\n\"dis==\\\"caf\xe9\\\"\"\n",
                    {{"Content-Type", "text/zinc; charset=ISO-8859-1"}});
  EXPECT_EQ(latin.status, 200) << latin.body;

  // Ops that read no body ignore even a large one.
  EXPECT_EQ(request(port, "GET", "/api/about", {}, std::string(3 * 1024 * 1024, 'x')).status, 200);
}

TEST(ServerHttp, BindFailureIsReported) {
  net::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = taken.local_endpoint().port();
  net::io_context run_ctx;
  std::optional<HaystackServer::RunResult> result;
  net::co_spawn(run_ctx, HaystackServer(empty_graph()).port(port).run(),
                [&](std::exception_ptr, HaystackServer::RunResult r) { result = r; });
  run_ctx.run_for(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), std::errc::address_in_use);
}

TEST(ServerHttp, TwoServersShareOneGraph) {
  auto graph = empty_graph();
  RunningServer a{HaystackServer(graph)};
  RunningServer b{HaystackServer(graph)};
  ASSERT_TRUE(graph.add(site("shared", "S")).has_value());
  EXPECT_EQ(post(a.port(), "/api/read", kZincVer + "id\n@shared\n").grid().rows[0].size(), 3u);
  EXPECT_EQ(post(b.port(), "/api/read", kZincVer + "id\n@shared\n").grid().rows[0].size(), 3u);
}

TEST(ServerHttp, ReadFallsBackToConnectorCaches) {
  auto graph = empty_graph();
  ASSERT_TRUE(graph.add(site("a", "A")).has_value());
  ASSERT_TRUE(graph.add(site("c", "C")).has_value());
  zelvane::connector::ConnectorConfig cfg;
  cfg.name = "remote";
  cfg.url = "http://127.0.0.1:9";
  cfg.id_prefix = "r.";
  auto conn = std::make_shared<zelvane::connector::Connector>(cfg);
  std::vector<HDict> cached;
  for (int i = 0; i < 5; ++i) {
    cached.push_back(dict({{"id", Kind(HRef(fmt::format("r.{}", i)))},
                           {"site", Kind(Marker{})},
                           {"remote", Kind(Marker{})}}));
  }
  conn->update_cache(std::move(cached));
  zelvane::federation::Federation fed;
  fed.connectors.push_back(conn);
  RunningServer srv{HaystackServer(graph).with_federation(std::move(fed))};
  const auto port = srv.port();

  // Local hits, then cached entities, then ids found nowhere.
  auto g = post(port, "/api/read", kZincVer + "id\n@a\n@r.3\n@zz\n@c\n").grid();
  ASSERT_EQ(g.rows.size(), 4u);
  EXPECT_EQ(cell_ref(g.rows[0], "id"), "a");
  EXPECT_EQ(cell_ref(g.rows[1], "id"), "c");
  EXPECT_EQ(cell_ref(g.rows[2], "id"), "r.3");
  EXPECT_TRUE(g.rows[2].has("remote"));
  EXPECT_EQ(cell_ref(g.rows[3], "id"), "zz");
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"dis", "id", "remote", "site"}));

  struct Case {
    std::string row;
    size_t rows;
  };
  for (const auto& c : std::vector<Case>{{"\"*\",3", 3},
                                         {"\"*\",2", 2},
                                         {"\"*\"", 7},
                                         {"\"site\",4", 4},
                                         {"\"site\"", 7},
                                         {"\"remote\"", 5}}) {
    auto r = post(port, "/api/read", kZincVer + "filter,limit\n" + c.row + "\n");
    ASSERT_EQ(r.status, 200) << c.row;
    auto rg = r.grid();
    EXPECT_EQ(rg.rows.size(), c.rows) << c.row;
    // Local matches come first.
    if (c.row != "\"remote\"") {
      EXPECT_FALSE(rg.rows[0].has("remote")) << c.row;
    }
  }
}

TEST(ServerHttp, ConcurrentClientsWhileGraphChanges) {
  auto graph = small_graph();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto r = (i + t) % 3 == 0 ? post(port, "/api/nav", "")
                 : (i + t) % 3 == 1 ? post(port, "/api/read", kZincVer + "filter\n\"site\"\n")
                                    : post(port, "/api/changes", kZincVer + "version\n0\n");
        if (r.status == 200) ++ok;
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(graph.add(site(fmt::format("n{}", i), "n")).has_value());
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 240);
  EXPECT_EQ(post(port, "/api/nav", "").grid().rows.size(), 202u);
}
