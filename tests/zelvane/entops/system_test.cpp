// The system routes over HTTP: status, backup, restore, and the larger body
// limit that lets every backup be restored.
#include <gtest/gtest.h>

#include <zstd.h>

#include "helpers.hpp"
#include "zelvane/ops/system.hpp"

using namespace server_test;
using namespace entops_test;
using zelvane::app::HaystackServer;

namespace {

// `n` entities whose JSON version 4 grid is about `n` * 160 bytes.
HGrid bulky_grid(int n) {
  std::vector<HDict> rows;
  rows.reserve(n);
  // The 100-byte dis puts each row near 160 bytes of JSON, so 20,000 rows come to about 3.2 MB,
  // above kBodyLimit.
  const std::string pad(100, 'x');
  for (int i = 0; i < n; ++i) {
    rows.push_back(dict({{"id", Kind(HRef(fmt::format("b{}", i)))},
                         {"point", Kind(Marker{})},
                         {"dis", Kind(pad)}}));
  }
  return rows_of(std::move(rows));
}

// zstd frame of `bytes` zero bytes, made in 1 MiB steps.
std::string zstd_zeros(std::size_t bytes) {
  // The context is freed on every return, including the early one on error.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  std::size_t left = bytes;
  while (true) {
    // For example, 2.5 MiB is fed as 1 MiB, 1 MiB and 0.5 MiB; 0 bytes makes a single pass of size
    // 0 that only closes the frame.
    const std::size_t n = std::min(left, chunk.size());
    left -= n;
    ZSTD_inBuffer in{chunk.data(), n, 0};
    // Only the last piece uses ZSTD_e_end, so the frame is closed exactly once.
    const auto mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t rest = 0;
    do {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      rest = ZSTD_compressStream2(cctx.get(), &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rest));
      if (ZSTD_isError(rest)) return out;
      out.append(buf.data(), ob.pos);
    } while (mode == ZSTD_e_end ? rest != 0 : in.pos < in.size);
    if (left == 0) return out;
  }
}

// The output is sized by ZSTD_compressBound so one call always fits, then trimmed to the real
// size; level 3 is used.
std::string zstd_of(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  auto n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

}  // namespace

TEST(SystemOps, Status) {
  RunningServer srv{HaystackServer(site_and_equip())};
  const auto port = srv.port();

  auto r = get(port, "/api/system/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"uptime", "entityCount", "watchCount"}));
  ASSERT_EQ(g.rows.size(), 1u);
  const auto* up = g.rows[0].get("uptime")->number();
  // Uptime is in seconds ("s") and, on a fresh server, lies between 0 and 60; entityCount is 2 for
  // s1 and e1 and has no unit.
  EXPECT_EQ(up->unit, std::optional<std::string>("s"));
  EXPECT_GT(up->val, 0);
  EXPECT_LT(up->val, 60);
  EXPECT_EQ(g.rows[0].get("entityCount")->number()->val, 2);
  EXPECT_FALSE(g.rows[0].get("entityCount")->number()->unit);
  EXPECT_EQ(g.rows[0].get("watchCount")->number()->val, 0);

  // Subscribing to s1 raises watchCount to 1; the second status call also checks that Accept
  // selects JSON.
  ASSERT_EQ(post(port, "/api/watchSub", kVer + "id\n@s1\n", kZinc).status, 200);
  r = get(port, "/api/system/status", {{"Accept", "application/json"}});
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.grid().rows.at(0).get("watchCount")->number()->val, 1);
}

TEST(SystemOps, BackupAndRestore) {
  auto graph = empty_graph();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // Empty graph; always JSON version 4, whatever Accept asks for.
  auto b = post(port, "/api/system/backup", "garbage", {{"Accept", "text/zinc"}});
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.header("content-type"), "application/json");
  auto g = quillet::codecs::JSON4.decode_grid(b.body);
  ASSERT_TRUE(g.has_value()) << b.body;
  EXPECT_TRUE(g->cols.empty());
  EXPECT_TRUE(g->rows.empty());

  for (auto& e : site_and_equip().all_entities()) ASSERT_TRUE(graph.add(e).has_value());
  b = post(port, "/api/system/backup", "");
  ASSERT_EQ(b.status, 200);
  g = quillet::codecs::JSON4.decode_grid(b.body);
  ASSERT_TRUE(g.has_value());
  // Columns are the union of both entities' tags, sorted by name.
  EXPECT_EQ(col_names(*g), (std::vector<std::string>{"dis", "equip", "id", "site", "siteRef"}));

  // Restored into the graph it came from: every row updates, tags added
  // since stay, tags changed since go back.
  HDict since;
  since.set("note", Kind("added later"));
  since.set("dis", Kind("Changed"));
  // After the backup, s1 gets a new tag and a changed dis; restoring then gives back dis "One" and
  // keeps note, and the count of 2 is the rows applied.
  ASSERT_TRUE(graph.update("s1", since).has_value());
  auto r = post(port, "/api/system/restore", b.body, {{"Content-Type", "text/zinc"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/zinc");
  EXPECT_EQ(count_of(r), 2);
  EXPECT_EQ(str_tag(graph.get("s1"), "note"), "added later");
  EXPECT_EQ(str_tag(graph.get("s1"), "dis"), "One");

  // Rows without a Ref id are skipped; the same id twice counts twice; a
  // grid without rows counts 0; the answer follows Accept.
  auto body = json4(rows_of({
      dict({{"dis", Kind("no id")}}),
      dict({{"id", Kind("s9")}}),
      dict({{"id", Kind(HRef("n1"))}, {"dis", Kind("first")}}),
      dict({{"id", Kind(HRef("n1"))}, {"dis", Kind("second")}}),
  }));
  // Of the four rows, the one without id and the one with a Str id are skipped; n1 counts twice
  // and its last row wins, so the count is 2 and the graph holds s1, e1 and n1.
  r = post(port, "/api/system/restore", body, {{"Accept", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(count_of(r), 2);
  EXPECT_EQ(str_tag(graph.get("n1"), "dis"), "second");
  EXPECT_EQ(graph.len(), 3u);
  EXPECT_EQ(count_of(post(port, "/api/system/restore", json4(HGrid()))), 0);
  // Only the status and content type are checked for the binary format.
  r = post(port, "/api/system/restore", json4(rows_of({dict({{"id", Kind(HRef("n2"))}})})),
           {{"Accept", "application/x-haystack-binary"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/x-haystack-binary");

  // Only JSON version 4 is read, whatever the Content-Type says.
  for (const auto& [text, type] : std::vector<std::pair<std::string, std::string>>{
           {kVer + "id\n@z1\n", "text/zinc"},
           {"", "application/json"},
           {"{\"_kind\":\"grid\",\"cols\":[{\"name\":\"id\"}],\"rows\":[{\"id\":", "application/json"}}) {
    // Zinc, an empty body and truncated JSON are each rejected with 400 and the decode message, so
    // z1 is never added.
    r = post(port, "/api/system/restore", text, {{"Content-Type", type}});
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(r.dis().rfind("failed to decode JSON body: ", 0), 0u) << r.body;
  }
  EXPECT_FALSE(graph.contains("z1"));
}

TEST(SystemOps, LargeBodies) {
  auto graph = empty_graph();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // Above the 2 MiB limit of the other ops, restore and import take it,
  // plain or compressed.
  const std::string big = json4(bulky_grid(20'000));
  // Without this guard the 413 from read below would not show that the limit was exceeded.
  ASSERT_GT(big.size(), zelvane::app::kBodyLimit);
  const Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(post(port, "/api/read", big, json).status, 413);
  auto r = post(port, "/api/system/restore", big);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(count_of(r), 20'000);
  Headers zstd = json;
  zstd.emplace_back("Content-Encoding", "zstd");
  // The zstd body is small on the wire but inflates to `big`, which import still accepts.
  r = post(port, "/api/import", zstd_of(big), zstd);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(count_of(r), 20'000);

  // Past the large limit: refused from the declared length alone, and cut
  // off while inflating.
  std::string head = fmt::format(
      "POST /api/system/restore HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
      zelvane::app::kLargeBodyLimit + 1);
  // Only the head is sent; the 413 must come from Content-Length alone, before any body bytes
  // arrive.
  auto raw = raw_exchange(port, head);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);
  // Zeros compress to a tiny frame that inflates 1 MiB past kLargeBodyLimit, so the cut happens
  // while inflating, and the message names the limit.
  r = post(port, "/api/system/restore", zstd_zeros(zelvane::app::kLargeBodyLimit + (1 << 20)),
           {{"Content-Encoding", "zstd"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, fmt::format("request body too large (limit {} bytes)",
                                zelvane::app::kLargeBodyLimit));
  // The refused bodies added nothing: only the 20,000 restored and imported ids remain.
  EXPECT_EQ(graph.len(), 20'000u);
}

TEST(SystemOps, BackupNeverOutgrowsRestore) {
  auto graph = site_and_equip();
  // An AppState with empty defs, auth, actions and federation lets backup_body be called without a
  // server.
  zelvane::state::AppState state(graph, quillet::ontology::DefNamespace(),
                                 zelvane::auth::AuthManager::empty(),
                                 zelvane::actions::ActionRegistry(),
                                 zelvane::federation::Federation());
  auto whole = zelvane::ops::system::backup_body(state);
  ASSERT_TRUE(whole.has_value());
  // The limit is inclusive: a limit equal to the body size passes, and one byte less fails with
  // 500 and a message giving both sizes.
  ASSERT_TRUE(zelvane::ops::system::backup_body(state, whole->size()).has_value());
  auto refused = zelvane::ops::system::backup_body(state, whole->size() - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().message,
            fmt::format("backup failed: the backup would be {} bytes, more than restore takes "
                        "({} bytes)",
                        whole->size(), whole->size() - 1));
}
