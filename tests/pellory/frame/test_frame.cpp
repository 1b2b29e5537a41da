// Error texts, duration short forms, the crypto provider and the request
// grids of the op methods.
#include <gtest/gtest.h>

#include <thread>

#include "pellory/client.hpp"
#include "pellory/error.hpp"
#include "quillet/codecs/zinc.hpp"

using namespace std::chrono_literals;
using pellory::ClientError;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Number;
namespace rq = pellory::client::requests;

// Pairs every ClientError factory with its full to_string text. This checks each prefix and that
// the given text is appended untouched, even when it is empty, padded or holds quotes and a
// newline.
TEST(ClientErrorText, EveryKind) {
  struct Case {
    ClientError err;
    const char* text;
  };
  const Case cases[] = {
      {ClientError::auth("bad"), "authentication failed: bad"},
      {ClientError::server("boom"), "server error: boom"},
      {ClientError::transport("refused"), "transport error: refused"},
      {ClientError::connection("x"), "connection error: x"},
      {ClientError::codec("y"), "codec error: y"},
      {ClientError::connection_closed(), "connection closed"},
      {ClientError::timed_out(30s), "request timed out after 30s"},
      {ClientError::too_many_in_flight(), "too many in-flight requests"},
      // Empty texts keep the prefix and its ": ".
      {ClientError::auth(""), "authentication failed: "},
      {ClientError::server(""), "server error: "},
      {ClientError::transport(""), "transport error: "},
      {ClientError::connection(""), "connection error: "},
      {ClientError::codec(""), "codec error: "},
      // Texts are carried unchanged.
      {ClientError::server("  a \"b\"\n"), "server error:   a \"b\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

// Durations take the largest unit in which the value is at least one, with no trailing zeros. For
// example, 1500ms is 1.5 seconds and prints "1.5s", while 500ms stays "500ms". Full nanosecond
// precision is kept ("1.000000001s"), 90s does not become minutes, and zero prints as "0ns".
TEST(ClientErrorText, DurationShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {30s, "30s"},          {1500ms, "1.5s"},         {500ms, "500ms"},
      {250ms, "250ms"},      {1s, "1s"},               {1001ms, "1.001s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {1500us, "1.5ms"},     {12us, "12\xC2\xB5s"},    {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},          {0ns, "0ns"},             {90s, "90s"},
  };
  // Streaming the expected text tags each failure, since the loop alone would not show which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(pellory::error::format_duration(c.d), c.text) << c.text;
  // A time-out error uses the same short form for its duration.
  EXPECT_EQ(ClientError::timed_out(1500ms).to_string(), "request timed out after 1.5s");
}

// There are no assertions: the test passes if repeated calls, before, during and after two
// concurrent threads, neither fail nor abort.
TEST(CryptoProvider, RepeatedAndConcurrentCallsAreQuiet) {
  pellory::client::ensure_crypto_provider();
  std::thread a([] { pellory::client::ensure_crypto_provider(); });
  std::thread b([] { pellory::client::ensure_crypto_provider(); });
  a.join();
  b.join();
  pellory::client::ensure_crypto_provider();
}

namespace {

HDict dict(std::initializer_list<std::pair<const char*, Kind>> tags) {
  HDict d;
  for (const auto& [n, v] : tags) d.set(n, v);
  return d;
}

// Also asserts that every column has empty meta, so each test that lists columns checks this too.
std::vector<std::string> col_names(const HGrid& g) {
  std::vector<std::string> out;
  for (const auto& c : g.cols) {
    EXPECT_TRUE(c.meta.empty());
    out.push_back(c.name);
  }
  return out;
}

// A failed encode records a test failure and returns an empty string, so the callers' find()
// checks fail instead of value() throwing.
std::string zinc(const HGrid& g) {
  auto text = quillet::codecs::ZINC.encode_grid(g);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

}  // namespace

// Without a limit, only the filter column exists. A limit of 0 is still written, as a unitless
// Number 0, not treated as absent.
TEST(RequestGrids, Read) {
  HGrid g = rq::read("site", std::nullopt);
  EXPECT_EQ(col_names(g), std::vector<std::string>{"filter"});
  ASSERT_EQ(g.rows.size(), 1u);
  EXPECT_EQ(g.rows[0], dict({{"filter", Kind("site")}}));
  EXPECT_TRUE(g.meta.empty());

  g = rq::read("site", 0);
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"filter", "limit"}));
  const Number* n = g.rows[0].get("limit")->number();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->val, 0.0);
  EXPECT_FALSE(n->unit.has_value());
}

// Ids go in exactly as given. The duplicate "a" gives two equal rows, "@x" keeps its "@" in the
// Ref value, the empty id stays, and an empty list still declares the id column.
TEST(RequestGrids, IdRowsKeepEverything) {
  std::vector<std::string> ids{"a", "a", "@x", ""};
  HGrid g = rq::read_by_ids(ids);
  EXPECT_EQ(col_names(g), std::vector<std::string>{"id"});
  ASSERT_EQ(g.rows.size(), 4u);
  EXPECT_EQ(g.rows[0], g.rows[1]);
  const HRef* r = g.rows[2].get("id")->ref();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->val, "@x");
  EXPECT_FALSE(r->dis.has_value());
  EXPECT_EQ(g.rows[3].get("id")->ref()->val, "");

  g = rq::read_by_ids({});
  EXPECT_EQ(col_names(g), std::vector<std::string>{"id"});
  EXPECT_TRUE(g.rows.empty());
}

// When nav, defs or specs get no argument, the grid still declares its one column and holds one
// empty row.
TEST(RequestGrids, OptionalSingleColumnStillDeclared) {
  for (auto [grid, col] : {std::pair{rq::nav(std::nullopt), "navId"},
                           std::pair{rq::defs(std::nullopt), "filter"},
                           std::pair{rq::specs(std::nullopt), "lib"}}) {
    EXPECT_EQ(col_names(grid), std::vector<std::string>{col});
    ASSERT_EQ(grid.rows.size(), 1u);
    EXPECT_TRUE(grid.rows[0].empty());
    // The empty row is written with one null cell.
    EXPECT_NE(zinc(grid).find(std::string(col) + "\nN\n"), std::string::npos) << zinc(grid);
  }
  // A given argument becomes a Str cell in that row.
  EXPECT_EQ(rq::nav("n1").rows[0], dict({{"navId", Kind("n1")}}));
  EXPECT_EQ(rq::specs("ph").rows[0], dict({{"lib", Kind("ph")}}));
}

// The lease appears in the grid meta only when given. watch_poll carries only meta, and
// watch_unsub with no ids keeps the id column with no rows.
TEST(RequestGrids, Watches) {
  std::vector<std::string> ids{"p1", "p2"};
  HGrid g = rq::watch_sub(ids, std::nullopt);
  EXPECT_TRUE(g.meta.empty());
  EXPECT_EQ(g.rows.size(), 2u);
  g = rq::watch_sub(ids, "1min");
  EXPECT_EQ(g.meta, dict({{"lease", Kind("1min")}}));  // a Str, not a Number

  g = rq::watch_poll("w-1");
  EXPECT_EQ(g.meta, dict({{"watchId", Kind("w-1")}}));
  EXPECT_TRUE(g.cols.empty());
  EXPECT_TRUE(g.rows.empty());

  g = rq::watch_unsub("w-1", {});
  EXPECT_EQ(g.meta, dict({{"watchId", Kind("w-1")}}));
  EXPECT_EQ(col_names(g), std::vector<std::string>{"id"});
  EXPECT_TRUE(g.rows.empty());
}

TEST(RequestGrids, PointWriteAndHistory) {
  // Any uint8 level, including 0 and 200, is written unchanged as a Number.
  for (uint8_t level : {uint8_t{0}, uint8_t{17}, uint8_t{200}}) {
    HGrid g = rq::point_write("p1", level, Kind(true));
    EXPECT_EQ(col_names(g), (std::vector<std::string>{"id", "level", "val"}));
    EXPECT_EQ(g.rows[0].get("level")->number()->val, static_cast<double>(level));
    EXPECT_EQ(*g.rows[0].get("val"), Kind(true));
  }
  HGrid h = rq::his_read("p1", "yesterday");
  EXPECT_EQ(col_names(h), (std::vector<std::string>{"id", "range"}));
  EXPECT_EQ(*h.rows[0].get("range"), Kind("yesterday"));

  // The point id goes into the grid meta as a Ref. The columns are always ts and val, even with no
  // items, and each item dict becomes a row as is.
  HGrid w = rq::his_write("p1", {});
  EXPECT_EQ(w.meta.get("id")->ref()->val, "p1");
  EXPECT_EQ(col_names(w), (std::vector<std::string>{"ts", "val"}));
  EXPECT_TRUE(w.rows.empty());
  HDict item = dict({{"val", Kind(Number(1.0))}, {"extra", Kind("x")}});
  w = rq::his_write("p1", {item});
  ASSERT_EQ(w.rows.size(), 1u);
  EXPECT_EQ(w.rows[0], item);  // unchanged; only ts and val are written
}

// The given id and action replace those inside args. Other args follow as extra columns after id
// and action, and they reach the zinc text.
TEST(RequestGrids, InvokeActionOverridesIdAndAction) {
  HDict args = dict({{"id", Kind("old")}, {"action", Kind("old")}, {"x", Kind(Number(5.0))}});
  HGrid g = rq::invoke_action("eq1", "on", args);
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"id", "action", "x"}));
  EXPECT_EQ(g.rows[0].get("id")->ref()->val, "eq1");
  EXPECT_EQ(*g.rows[0].get("action"), Kind("on"));
  EXPECT_EQ(*g.rows[0].get("x"), Kind(Number(5.0)));
  EXPECT_NE(zinc(g).find("x"), std::string::npos);
}

// Columns are the sorted union of every entity's tag names, in byte order, so "Zed" comes before
// "a". Rows are the entities unchanged, and no entities gives no columns.
TEST(RequestGrids, ValidateColumnsAreSortedUnion) {
  std::vector<HDict> ents{dict({{"id", Kind(HRef("a"))}, {"dis", Kind("A")}, {"site", Kind()}}),
                          dict({{"id", Kind(HRef("b"))}, {"equip", Kind()}, {"siteRef", Kind()}}),
                          dict({{"Zed", Kind()}, {"ab", Kind()}, {"a", Kind()}})};
  HGrid g = rq::validate(ents);
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"Zed", "a", "ab", "dis", "equip", "id",
                                                    "site", "siteRef"}));
  EXPECT_EQ(g.rows, ents);
  g = rq::validate({});
  EXPECT_TRUE(g.cols.empty());
  EXPECT_TRUE(g.rows.empty());
}

// empty() equals a default grid. The other lib and spec ops each put their arguments into a single
// row.
TEST(RequestGrids, LibsAndSpecs) {
  EXPECT_EQ(rq::empty(), HGrid());
  EXPECT_EQ(rq::spec("ph::Site").rows[0], dict({{"qname", Kind("ph::Site")}}));
  HGrid g = rq::load_lib("my", "src");
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"name", "source"}));
  EXPECT_EQ(col_names(rq::unload_lib("my")), std::vector<std::string>{"name"});
  EXPECT_EQ(rq::export_lib("my").rows[0], dict({{"name", Kind("my")}}));
}
