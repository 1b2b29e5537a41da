// Connection, forwarding, delta and full syncs and the background schedule,
// against a scripted remote.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fake_remote.hpp"
#include "quillet/filter/parser.hpp"

namespace {

using namespace fedtest;
using zelvane::connector::Connector;
using zelvane::connector::ConnectorConfig;

// Every connector built by make dials this one remote, so a test can script answers and count
// calls across several connectors.
struct SyncFixture : ::testing::Test {
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();

  // Builds a connector named "r1" with the given id prefix and sync interval; both are unset by
  // default.
  std::shared_ptr<Connector> make(std::optional<std::string> prefix = std::nullopt,
                                  std::optional<uint64_t> interval = std::nullopt) {
    ConnectorConfig c;
    c.name = "r1";
    c.url = "http://r/api";
    c.username = "u";
    c.password = "secret";
    c.id_prefix = std::move(prefix);
    c.sync_interval_secs = interval;
    return std::make_shared<Connector>(std::move(c), std::make_shared<FakeDialer>(remote));
  }

  // A remote whose full read answers the entities and whose probe answers `ver`.
  void serve(std::vector<HDict> entities, double ver) {
    remote->read_answer = rows_grid(std::move(entities));
    remote->changes = [ver](double) -> OpResult { return changes_grid(Kind(Number(ver)), {}); };
  }
};

TEST_F(SyncFixture, ConnectsByWebSocketThenHttpThenFails) {
  auto c = make();
  ASSERT_TRUE(run(c->connect_persistent()).has_value());
  EXPECT_TRUE(c->transport_is_ws.load());
  EXPECT_TRUE(c->connected.load());
  EXPECT_EQ(c->client()->transport, zelvane::connector::ConnectorClient::Transport::Ws);

  // Refusing WebSocket makes the same connector reconnect over HTTP.
  remote->ws_ok = false;
  ASSERT_TRUE(run(c->connect_persistent()).has_value());
  EXPECT_FALSE(c->transport_is_ws.load());
  EXPECT_EQ(c->client()->transport, zelvane::connector::ConnectorClient::Transport::Http);

  // With both transports refused, the error carries the HTTP failure, and connected goes false.
  remote->http_ok = false;
  auto r = run(c->connect_persistent());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "connection failed: connection error: http refused");
  EXPECT_FALSE(c->connected.load());
  EXPECT_TRUE(c->client().has_value());  // the earlier client stays

  // A connector that never connected fails its sync at the connection step, before any read is
  // sent.
  auto fresh = make();
  auto s = run(fresh->sync());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "connection failed: connection error: http refused");
  EXPECT_EQ(remote->count("read"), 0);
}

TEST_F(SyncFixture, FullReadThenProbeThenDelta) {
  auto c = make("r1:");
  std::vector<HDict> rows;
  for (int i = 0; i < 8; ++i)
    rows.push_back(entity(fmt::format("e{}", i), {{"siteRef", Kind(HRef("s"))}}));
  rows.push_back(entity(std::string(300, 'x')));            // skipped by the cache
  rows.push_back(entity("big", {{"t", Kind(std::string(1, 'v'))}}));
  // With its id and t tags, big ends up with 1002 tags, more than the 1000 the delta test shows
  // being accepted. It is skipped, leaving 8 cached of the 10 rows read.
  for (int i = 0; i < 1000; ++i) rows.back().set(fmt::format("k{}", i), Kind(Number(i)));
  serve(rows, 41.9);

  auto first = run(c->sync());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 10u);  // rows read, skipped ones included
  EXPECT_EQ(c->entity_count(), 8u);
  EXPECT_TRUE(c->owns("r1:e0"));
  // The prefix is added to refs too: "s" is cached as "r1:s".
  EXPECT_EQ(c->get_cached_entity("r1:e0")->get("siteRef")->ref()->val, "r1:s");
  // The probed 41.9 is stored as 41.
  EXPECT_EQ(c->remote_version.read(), 41u);
  EXPECT_TRUE(c->last_sync.read().has_value());
  EXPECT_EQ(c->cache_version.load(), 1u);
  // The probe after a full read sends uint64 max as its version, which is 2^64 once made a double.
  EXPECT_EQ(remote->changes_versions(), (std::vector<double>{std::ldexp(1.0, 64)}));

  // The next pass is a delta from the probed version; no rows: nothing edited.
  auto second = run(c->sync());
  ASSERT_TRUE(second.has_value());
  // A delta pass returns the cache size, here still 8, not a row count.
  EXPECT_EQ(*second, 8u);
  EXPECT_EQ(remote->changes_versions().back(), 41.0);
  EXPECT_EQ(remote->count("read"), 1);
  // cache_version moves only when a delta edits something.
  EXPECT_EQ(c->cache_version.load(), 1u);
}

// No changes answer is scripted here, so the probe fails and remote_version stays unset. The next
// sync therefore reads in full again.
TEST_F(SyncFixture, FailedProbeKeepsFullReads) {
  auto c = make();
  remote->read_answer = rows_grid({entity("a")});
  ASSERT_TRUE(run(c->sync()).has_value());
  EXPECT_FALSE(c->remote_version.read().has_value());
  ASSERT_TRUE(run(c->sync()).has_value());
  EXPECT_EQ(remote->count("read"), 2);

  // A delta that fails in any way falls back to a full read.
  const OpResult bad_answers[] = {
      std::unexpected(std::string("server error: boom")),
      [] { HGrid g = changes_grid(Kind(Number(5)), {}); g.meta.set("err", Kind(quillet::kinds::Marker{})); return g; }(),
      changes_grid(Kind(std::string("5")), {}),
      [] { HGrid g = changes_grid(Kind(Number(5)), {change("remove", "a")}); g.meta.set("truncated", Kind(quillet::kinds::Marker{})); return g; }(),
  };
  for (const OpResult& bad : bad_answers) {
    // Setting a known version before each case makes the sync try a delta first.
    c->remote_version.write(3);
    remote->changes = [bad](double) { return bad; };
    const int reads = remote->count("read");
    auto r = run(c->sync());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(remote->count("read"), reads + 1);
    // "a" is still owned after the fallback full read, even in the truncated case, whose rows
    // would remove it.
    EXPECT_TRUE(c->owns("a"));
  }

  // A failed full read keeps the client.
  remote->read_answer = std::unexpected(std::string("request timed out after 30s"));
  // Clearing the version sends the sync straight to the failing full read. Unlike a failed
  // forwarded op, this keeps the client.
  c->remote_version.write(std::nullopt);
  auto r = run(c->sync());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read failed: request timed out after 30s");
  EXPECT_FALSE(c->connected.load());
  EXPECT_TRUE(c->client().has_value());
}

TEST_F(SyncFixture, DeltaEditsTheCacheInPlace) {
  auto c = make("r1:");
  // The cache starts as a, b, c, d at positions 0 to 3.
  serve({entity("a"), entity("b"), entity("c"), entity("d")}, 10);
  ASSERT_TRUE(run(c->sync()).has_value());
  const uint64_t v0 = c->cache_version.load();

  auto tagged = [](std::string id, double n) { return entity(std::move(id), {{"n", Kind(Number(n))}}); };
  HDict huge = entity("huge");
  for (int i = 0; i < 1000; ++i) huge.set(fmt::format("k{}", i), Kind(Number(i)));
  HDict exact = entity("exact");
  for (int i = 0; i < 999; ++i) exact.set(fmt::format("k{}", i), Kind(Number(i)));
  // A removal moves the last entity into the freed slot. Tracing the rows: [a,b,c,d], then new is
  // appended, then new is removed, then b is removed so d moves to 1, giving [a,d,c]. The unknown
  // ops and the 257-byte and huge rows are skipped, and y and exact are appended.
  std::vector<HDict> rows = {
      change("add", "a", tagged("a", 1)),        // replaces at position 0
      change("update", "new", tagged("new", 2)), // appended at 4
      change("remove", "new"),                   // last position: no swap
      change("remove", "b"),                     // d moves to position 1
      change("update", "d", tagged("d", 3)),     // replaces d where it now stands
      change("ADD", "x", tagged("x", 0)),        // not an op we know
      change("delete", "c"),
      change("add", std::string(257, 'z'), tagged(std::string(257, 'z'), 0)),
      change("add", std::string(256, 'y'), tagged(std::string(256, 'y'), 0)),
      change("add", "huge", huge),               // 1001 tags: skipped
      change("add", "exact", exact),             // 1000 tags: applied
      change("add", "noentity"),
  };
  remote->changes = [&](double) -> OpResult { return changes_grid(Kind(Number(-3)), rows); };
  auto r = run(c->sync());
  ASSERT_TRUE(r.has_value());
  // The 5 is the cache size after the edits, not the number of rows applied.
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(ids_of(c->cached_entities()),
            (std::vector<std::string>{"r1:a", "r1:d", "r1:c", "r1:" + std::string(256, 'y'),
                                      "r1:exact"}));
  EXPECT_EQ(c->get_cached_entity("r1:a")->get("n")->number()->val, 1.0);
  EXPECT_EQ(c->get_cached_entity("r1:d")->get("n")->number()->val, 3.0);
  EXPECT_FALSE(c->owns("r1:b"));
  EXPECT_FALSE(c->owns("r1:new"));
  EXPECT_EQ(c->remote_version.read(), 0u);  // -3 reads as 0
  // There is one version bump for the whole pass, however many edits it makes.
  EXPECT_EQ(c->cache_version.load(), v0 + 1);
  // The indexes were rebuilt: the filter sees the moved and replaced entities.
  auto node = quillet::filter::parse_filter("n");
  EXPECT_EQ(ids_of(c->filter_cached_with_ast(*node, 0)),
            (std::vector<std::string>{"r1:a", "r1:d", "r1:" + std::string(256, 'y')}));
}

TEST(ConnectorVersion, CurVerConversion) {
  using zelvane::connector::version_from_number;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  // Negatives and NaN give 0 and fractions are truncated. 1e30 and 2^64 itself are out of range
  // and saturate to uint64 max.
  EXPECT_EQ(version_from_number(-3), 0u);
  EXPECT_EQ(version_from_number(3.9), 3u);
  EXPECT_EQ(version_from_number(1e30), max);
  EXPECT_EQ(version_from_number(std::ldexp(1.0, 64)), max);
  EXPECT_EQ(version_from_number(std::nan("")), 0u);
  auto g = zelvane::connector::build_changes_grid(max);
  ASSERT_EQ(g.cols.size(), 1u);
  EXPECT_EQ(g.cols[0].name, "version");
  // uint64 max rounds to 2^64 as a double and is sent as a unitless Number.
  EXPECT_EQ(g.rows.at(0).get("version")->number()->val, std::ldexp(1.0, 64));
  EXPECT_FALSE(g.rows.at(0).get("version")->number()->unit.has_value());
  auto all = zelvane::connector::build_read_all_grid();
  EXPECT_EQ(*all.rows.at(0).get("filter")->str(), "*");
}

TEST_F(SyncFixture, ForwardedOpsStripThePrefixAndDropTheClientOnFailure) {
  auto c = make("r1:");
  // The "r1:" prefix is stripped before forwarding. "other" has no prefix and is passed on as it
  // is.
  auto ok = run(c->proxy_his_read("r1:p", "today"));
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(run(c->proxy_point_write("r1:p", 8, Kind(Number(1)))).has_value());
  ASSERT_TRUE(run(c->proxy_invoke_action("other", "reset", HDict())).has_value());
  HGrid import;
  import.cols.emplace_back("id");
  import.rows.push_back(entity("r1:e", {{"siteRef", Kind(HRef("r1:s"))}}));
  // The import strips the prefix from the row id and from the ref tags alike.
  ASSERT_TRUE(run(c->proxy_import(std::move(import))).has_value());
  {
    std::lock_guard l(remote->mu);
    ASSERT_EQ(remote->calls.size(), 4u);
    EXPECT_EQ(remote->calls[0].text, "p today");
    EXPECT_EQ(remote->calls[1].text, "p 8");
    EXPECT_EQ(remote->calls[2].text, "other reset");
    EXPECT_EQ(remote->calls[3].op, "import");
    EXPECT_EQ(remote->calls[3].request.rows[0].get("id")->ref()->val, "e");
    EXPECT_EQ(remote->calls[3].request.rows[0].get("siteRef")->ref()->val, "s");
  }
  EXPECT_EQ(remote->ws_dials, 1);  // one login shared by all

  // A failed forwarded op drops the client, so the next op dials again and ws_dials reaches 2.
  remote->op_answer = std::unexpected(std::string("server error: no history"));
  auto bad = run(c->proxy_his_read("r1:p", "today"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "hisRead failed: server error: no history");
  EXPECT_FALSE(c->client().has_value());
  EXPECT_FALSE(c->connected.load());
  remote->op_answer = HGrid();
  ASSERT_TRUE(run(c->proxy_his_write("r1:p", {})).has_value());
  EXPECT_EQ(remote->ws_dials, 2);

  // Without a client and with both transports refused, the op fails at the connection step.
  c->drop_client();
  remote->ws_ok = remote->http_ok = false;
  auto down = run(c->proxy_his_write("r1:p", {}));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), "connection failed: connection error: http refused");
}

TEST(ConnectorSchedule, PauseGrowsByHalfUpToFiveTimesTheBase) {
  using zelvane::connector::next_interval;
  // The pause grows by half, floored, and is capped at five times the base. From 60: 60, 90, 135,
  // 202 (202.5), then 300 (303 is capped). The first step returns the base because the previous
  // count 0 differs from 7.
  for (auto [base, expected] : {std::pair<uint64_t, std::vector<uint64_t>>{60, {60, 90, 135, 202, 300, 300}},
                                {10, {10, 15, 22, 33, 49, 50, 50}}}) {
    std::vector<uint64_t> pauses;
    uint64_t cur = base, prev = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      cur = next_interval(cur, prev, 7, base, base * 5);
      prev = 7;
      pauses.push_back(cur);
    }
    EXPECT_EQ(pauses, expected);
  }
  // A count of 0 or a count that changed resets the pause to the base.
  EXPECT_EQ(next_interval(135, 0, 0, 60, 300), 60u);  // a count of 0
  EXPECT_EQ(next_interval(135, 7, 8, 60, 300), 60u);  // a changed count
  ConnectorConfig zero;
  zero.sync_interval_secs = 0;
  // An interval of 0 is raised to 1.
  EXPECT_EQ(zelvane::connector::sync_intervals(zero).first, 1u);  // never a busy loop
  EXPECT_EQ(zelvane::connector::sync_intervals(ConnectorConfig()),
            (std::pair<uint64_t, uint64_t>{60, 300}));
}

TEST_F(SyncFixture, BackgroundPassesAdaptAndResetOnFailure) {
  auto c = make(std::nullopt, 10);
  serve({entity("a"), entity("b")}, 4);
  // The first pass returns the base, since its count differs from the previous one. The second
  // sees the same count 2 and grows the pause to 15.
  EXPECT_EQ(run(c->background_pass(10, 50)), 10u);
  EXPECT_EQ(run(c->background_pass(10, 50)), 15u);
  EXPECT_EQ(c->last_sync_count.load(), 2u);

  remote->changes = [](double) -> OpResult { return std::unexpected(std::string("x")); };
  remote->read_answer = std::unexpected(std::string("transport error: reset"));
  // A failed pass returns the base pause, drops the client and leaves last_sync_count as it was.
  EXPECT_EQ(run(c->background_pass(10, 50)), 10u);
  EXPECT_FALSE(c->client().has_value());
  EXPECT_FALSE(c->connected.load());
  EXPECT_EQ(c->last_sync_count.load(), 2u);

  // The next pass logs in again.
  serve({entity("a"), entity("b")}, 4);
  run(c->background_pass(10, 50));
  EXPECT_EQ(remote->ws_dials, 2);
}

TEST_F(SyncFixture, SpawnedTaskSyncsAtOnce) {
  auto c = make();
  serve({entity("a")}, 1);
  boost::asio::io_context ctx;
  auto handle = zelvane::connector::spawn_sync_task(c, ctx.get_executor());
  // The first pass runs at once. The 200 ms run is far shorter than the default pause, so only one
  // read happens.
  ctx.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(c->owns("a"));
  EXPECT_EQ(remote->count("read"), 1);  // the next pass waits for the pause
}

}  // namespace
