// hisRead and hisWrite over HTTP: local points in the history store, the
// range reader, request errors, and points forwarded to a connector's remote.
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "quillet/graph/entity_graph.hpp"
#include "zelvane/federation/fake_remote.hpp"
#include "zelvane/ops/his.hpp"
#include "zelvane/server/support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::Date;
using quillet::kinds::HDateTime;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using quillet::kinds::OffsetDateTime;
using quillet::kinds::Time;
using zelvane::app::HaystackServer;
using zelvane::ops::his::parse_range;

namespace {

// Each id becomes an entity with an id Ref and a point marker. A failed add is reported but does
// not stop the test.
SharedGraph graph_with(std::vector<std::string> ids) {
  SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  for (auto& id : ids) {
    HDict d;
    d.set("id", Kind(HRef(id)));
    d.set("point", Kind(Marker{}));
    EXPECT_TRUE(g.add(std::move(d)).has_value());
  }
  return g;
}

// Builds a one-row Zinc hisRead request: the id is an unquoted Ref and the range a quoted Str.
std::string read_body(const std::string& id, const std::string& range) {
  return "ver:\"3.0\"\nid,range\n@" + id + ",\"" + range + "\"\n";
}

// secs counts seconds into the day, so utc(2024, 2, 1, 0) is midnight UTC at the start of 1
// February.
OffsetDateTime utc(int y, int m, int d, uint32_t secs, uint32_t nanos = 0) {
  return OffsetDateTime::from_utc(*Date::from_ymd(y, m, d), Time{secs, nanos}, 0);
}

// Prints the wall-clock fields as shown at the stored offset, followed by the offset in seconds
// and the zone name. Assumes the row's ts is an HDateTime.
std::string ts_text(const HDict& row) {
  const auto* dt = row.get("ts")->get_if<HDateTime>();
  auto p = dt->dt.printable();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}/{}/{}", p.date.year, p.date.month,
                     p.date.day, p.time.hour(), p.time.minute(), p.time.second(), p.offset,
                     dt->tz_name);
}

// Uses localtime_r, so the date is the machine's own local calendar day, moved back by back days.
Date today_local(int back) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  auto d = *Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return *Date::from_days_since_epoch(d.days_since_epoch() - back);
}

}  // namespace

// For a two-date range, the second reported instant is the midnight after the second date;
// 2024-01-31 ends at 2024-02-01T00:00Z.
TEST(HisRange, Forms) {
  auto r = parse_range("2024-01-01,2024-01-31");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->first.same_instant(utc(2024, 1, 1, 0)));
  EXPECT_TRUE(r->second.same_instant(utc(2024, 2, 1, 0)));
  EXPECT_EQ(r->first.offset, 0);

  // A third piece is ignored whatever it holds; pieces are trimmed.
  r = parse_range(" 2024-02-03 , 2024-02-04 ,garbage");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->first.same_instant(utc(2024, 2, 3, 0)));
  EXPECT_TRUE(r->second.same_instant(utc(2024, 2, 5, 0)));

  r = parse_range("2024-05-06");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.same_instant(utc(2024, 5, 6, 0)));
  EXPECT_TRUE(r->second.same_instant(utc(2024, 5, 7, 0)));

  // "today" and "yesterday" are the machine's local date, as a UTC day.
  for (auto [text, back] : {std::pair{" today\u00a0", 0}, std::pair{"yesterday", 1}}) {
    auto t = parse_range(text);
    ASSERT_TRUE(t.has_value()) << text;
    auto d = today_local(back);
    EXPECT_TRUE(t->first.same_instant(OffsetDateTime::from_utc(d, Time{0, 0}, 0))) << text;
    auto next = *Date::from_days_since_epoch(d.days_since_epoch() + 1);
    EXPECT_TRUE(t->second.same_instant(OffsetDateTime::from_utc(next, Time{0, 0}, 0))) << text;
  }
}

// Each message has the form "invalid date '<piece>': <reason>" on the trimmed piece. A full
// date-time is rejected as trailing input after its date. 2023-02-29 fails because 2023 is not a
// leap year.
TEST(HisRange, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Today", "invalid date 'Today': input contains invalid characters"},
      {"01/02/2024", "invalid date '01/02/2024': input contains invalid characters"},
      {"2024-01-01,", "invalid date '': premature end of input"},
      {"2024-01", "invalid date '2024-01': premature end of input"},
      {"", "invalid date '': premature end of input"},
      {"2024-01-01T00:00:00Z UTC,2024-01-02T00:00:00Z UTC",
       "invalid date '2024-01-01T00:00:00Z UTC': trailing input"},
      {"2024-13-01", "invalid date '2024-13-01': input is out of range"},
      {"2023-02-29", "invalid date '2023-02-29': input is out of range"},
      // Only the first bad date is reported.
      {"x,y", "invalid date 'x': input contains invalid characters"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_range(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

// Drops any logger already registered under this name, then registers one writing to out with the
// pattern level|name|message, so whole log lines can be matched below.
TEST(HisOps, LocalWriteAndRead) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%n|%v");
  spdlog::drop("zelvane::ops::his");
  auto logger = std::make_shared<spdlog::logger>("zelvane::ops::his", sink);
  spdlog::register_logger(logger);

  auto graph = graph_with({"p1", "p2"});
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // Written out of order, one with another offset and zone, one without val,
  // three at the end of the last day of the range (the last fractional
  // second included) and one at the next midnight (excluded).
  auto w = post(port, "/api/hisWrite",
                "ver:\"3.0\" id:@p1\nts,val\n"
                "2024-01-31T23:59:59.5Z UTC,5\n"
                "2024-01-01T10:00:00-05:00 New_York,72\n"
                "2024-01-31T23:59:59Z UTC,4\n"
                "2024-01-31T23:59:59.999999999Z UTC,6\n"
                "2024-02-01T00:00:00Z UTC,7\n"
                "2024-01-02T00:00:00Z UTC,\n"
                "2023-12-31T23:59:59Z UTC,0\n",
                kZincBody);
  // A successful hisWrite answers with an empty grid: no columns and no rows.
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(w.grid().rows.empty());
  EXPECT_TRUE(w.grid().cols.empty());

  auto r = post(port, "/api/hisRead", read_body("p1", "2024-01-01,2024-01-31"), kZincBody);
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  ASSERT_NE(g.meta.get("id"), nullptr);
  EXPECT_EQ(g.meta.get("id")->ref()->val, "p1");
  ASSERT_EQ(g.cols.size(), 2u);
  EXPECT_EQ(g.cols[0].name, "ts");
  EXPECT_EQ(g.cols[1].name, "val");
  // Of the 7 samples, 2023-12-31T23:59:59Z and 2024-02-01T00:00Z fall outside 1 to 31 January. The
  // other 5 come back in instant order, with the New_York sample (15:00Z) first.
  ASSERT_EQ(g.rows.size(), 5u) << r.body;
  // The -05:00 offset survives the round trip, but the zone name reads back as UTC.
  EXPECT_EQ(ts_text(g.rows[0]), "2024-01-01T10:00:00/-18000/UTC");
  EXPECT_EQ(g.rows[0].get("val")->number()->val, 72);
  EXPECT_EQ(ts_text(g.rows[1]), "2024-01-02T00:00:00/0/UTC");
  EXPECT_TRUE(g.rows[1].get("val") == nullptr || g.rows[1].get("val")->is_null());
  EXPECT_EQ(ts_text(g.rows[2]), "2024-01-31T23:59:59/0/UTC");
  EXPECT_EQ(g.rows[2].get("val")->number()->val, 4);
  // Rows 3 and 4 are 23:59:59.5 and 23:59:59.999999999. They share a second and are ordered by
  // nanoseconds.
  EXPECT_EQ(g.rows[3].get("val")->number()->val, 5);
  EXPECT_EQ(g.rows[4].get("val")->number()->val, 6);

  // Reversed range: nothing. Unknown id: meta and columns, no rows.
  r = post(port, "/api/hisRead", read_body("p1", "2024-01-31,2024-01-01"), kZincBody);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.grid().rows.empty());
  // An unknown id still gets an answer with 200, its id in the meta and the ts and val columns;
  // hisWrite to the same id is refused with 404.
  r = post(port, "/api/hisRead", read_body("nowhere", "today"), kZincBody);
  ASSERT_EQ(r.status, 200);
  g = r.grid();
  EXPECT_EQ(g.meta.get("id")->ref()->val, "nowhere");
  EXPECT_EQ(g.cols.size(), 2u);
  EXPECT_TRUE(g.rows.empty());
  auto nf = post(port, "/api/hisWrite", "ver:\"3.0\" id:@nowhere\nts,val\n", kZincBody);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.dis(), "entity not found: nowhere");

  // No rows: accepted, logged with 0 items. A point without `his` is fine.
  EXPECT_EQ(post(port, "/api/hisWrite", "ver:\"3.0\" id:@p2\nempty\n", kZincBody).status, 200);

  // Once the entity leaves the graph its samples still read, writes are refused.
  ASSERT_TRUE(graph.remove("p1").has_value());
  r = post(port, "/api/hisRead", read_body("p1", "2024-01-01,2024-01-31"), kZincBody);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.grid().rows.size(), 5u);
  EXPECT_EQ(post(port, "/api/hisWrite", "ver:\"3.0\" id:@p1\nts,val\n", kZincBody).status, 404);

  // Flushes so every message has reached out, then unregisters the logger so later tests do not
  // write into this stream.
  logger->flush();
  spdlog::drop("zelvane::ops::his");
  const std::string log = out.str();
  // The write logs all 7 stored rows, including the 2 that the read's range excludes.
  for (const char* line : {"info|zelvane::ops::his|hisWrite: stored 7 items for point p1\n",
                           "info|zelvane::ops::his|hisRead: returning 5 rows for point p1\n",
                           "info|zelvane::ops::his|hisRead: returning 0 rows for point nowhere\n",
                           "info|zelvane::ops::his|hisWrite: stored 0 items for point p2\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST(HisOps, RequestErrors) {
  RunningServer srv{HaystackServer(graph_with({"p1"}))};
  const auto port = srv.port();
  struct Case {
    const char* op;
    std::string body;
    int status;
    std::string dis;
  };
  // Unquoted 2024-01-01 is decoded as a Date, not a Str, so it fails the range check. An empty dis
  // marks a body that cannot be decoded (the unterminated string), for which only the message
  // prefix is checked. "row 2" is the third data row, so rows are counted from zero.
  const std::vector<Case> cases = {
      {"hisRead", "ver:\"3.0\"\nid,range\n", 400, "hisRead request has no rows"},
      {"hisRead", "ver:\"3.0\"\nid,range\n\"p1\",\"today\"\n", 400,
       "hisRead: missing or invalid 'id' Ref"},
      {"hisRead", "ver:\"3.0\"\nid,range\n@p1,2024-01-01\n", 400,
       "hisRead: missing or invalid 'range' Str"},
      {"hisRead", read_body("p1", "Today"), 400,
       "hisRead: bad range: invalid date 'Today': input contains invalid characters"},
      {"hisRead", "ver:\"3.0\"\nid,range\n@p1,\"today\n", 400, ""},
      {"hisWrite", "ver:\"3.0\"\nts,val\n", 400, "hisWrite: grid meta must contain 'id' Ref"},
      {"hisWrite", "ver:\"3.0\" id:\"p1\"\nts,val\n", 400,
       "hisWrite: grid meta must contain 'id' Ref"},
      {"hisWrite",
       "ver:\"3.0\" id:@p1\nts,val\n2024-01-01T00:00:00Z UTC,1\n"
       "2024-01-01T01:00:00Z UTC,2\n\"2024-01-01T02:00:00Z\",3\n",
       400, "hisWrite: row 2 missing or invalid 'ts' DateTime"},
  };
  for (const auto& c : cases) {
    auto r = post(port, std::string("/api/") + c.op, c.body, kZincBody);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.dis.empty()) {
      EXPECT_EQ(r.dis().rfind("failed to decode request: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.dis(), c.dis) << c.body;
    }
  }
  // The refused write stored nothing.
  auto r = post(port, "/api/hisRead", read_body("p1", "2024-01-01"), kZincBody);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.grid().rows.empty());
}

TEST(HisOps, ForwardedToConnector) {
  using namespace fedtest;
  auto remote = std::make_shared<FakeRemote>();
  zelvane::connector::ConnectorConfig cfg;
  cfg.name = "r1";
  cfg.url = "http://remote.invalid";
  cfg.id_prefix = "r1:";
  auto conn = std::make_shared<zelvane::connector::Connector>(cfg,
                                                              std::make_shared<FakeDialer>(remote));
  // The background sync reads the remote's entities (prefixed on arrival).
  remote->read_answer = rows_grid({entity("p9"), entity("p1")});
  conn->update_cache({entity("r1:p9"), entity("r1:p1")});
  zelvane::federation::Federation fed;
  fed.connectors.push_back(conn);

  HGrid answer;
  answer.meta.set("remote", Kind(Marker{}));
  answer.cols.emplace_back("val");
  HDict row;
  row.set("val", Kind(Number(7)));
  answer.rows.push_back(row);
  remote->op_answer = answer;

  // Only r1:p1 is in the local graph; r1:p9 exists only in the connector's cache.
  RunningServer srv{HaystackServer(graph_with({"r1:p1"})).with_federation(std::move(fed))};
  const auto port = srv.port();

  // The range goes on untouched (not parsed, not trimmed); the prefix goes.
  auto r = post(port, "/api/hisRead", read_body("r1:p9", " Today "), kZincBody);
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  EXPECT_TRUE(g.meta.has("remote"));
  ASSERT_EQ(g.rows.size(), 1u);
  // The write carries a ts that is not a date and an extra column, and is still forwarded with 200
  // rather than validated locally.
  auto w = post(port, "/api/hisWrite",
                "ver:\"3.0\" id:@r1:p9\nts,val,extra\n\"notADate\",1,2\n2024-01-01T00:00:00Z UTC,,\n",
                kZincBody);
  ASSERT_EQ(w.status, 200) << w.body;
  // A local id that a cache also holds stays local.
  r = post(port, "/api/hisRead", read_body("r1:p1", "2024-01-01"), kZincBody);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.grid().meta.has("remote"));
  {
    // Holds the fake's mutex while copying its calls. Only calls whose op begins with "his" are
    // kept, because the sync makes other calls too.
    std::lock_guard l(remote->mu);
    std::vector<Call> his;
    for (const auto& c : remote->calls)
      if (c.op.rfind("his", 0) == 0) his.push_back(c);
    ASSERT_EQ(his.size(), 2u);
    EXPECT_EQ(his[0].op, "hisRead");
    // The remote saw id p9 with its r1: prefix removed, followed by the range exactly as sent,
    // spaces included.
    EXPECT_EQ(his[0].text, "p9  Today ");
    EXPECT_EQ(his[1].op, "hisWrite");
    EXPECT_EQ(his[1].text, "p9 2");
  }

  // A failing remote call: 500 and the connector drops its client.
  remote->op_answer = std::unexpected(std::string("request timed out after 30s"));
  r = post(port, "/api/hisRead", read_body("r1:p9", "today"), kZincBody);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.dis(), "federation proxy error: hisRead failed: request timed out after 30s");
  EXPECT_FALSE(conn->client().has_value());
  EXPECT_FALSE(conn->connected.load());

  // No connection at all.
  remote->ws_ok = false;
  remote->http_ok = false;
  w = post(port, "/api/hisWrite", "ver:\"3.0\" id:@r1:p9\nts,val\n", kZincBody);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.dis().rfind("federation proxy error: connection failed: ", 0), 0u) << w.dis();
}
