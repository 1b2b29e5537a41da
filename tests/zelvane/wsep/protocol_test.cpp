// The WebSocket protocol without a connection: the strict request reader,
// the answers of the three watch ops, and the raw-deflate frame forms.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "quillet/graph/entity_graph.hpp"
#include "quillet/util/json_writer.hpp"
#include "zelvane/ws.hpp"
#include "zelvane/wsep/ws_client.hpp"

using ws_test::deflate_raw;

namespace zw = zelvane::ws;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

namespace {

// Builds an AppState over `server_test::point_graph(ids)` with an empty namespace,
// `AuthManager::empty()`, an empty action registry and a default Federation. Tests then edit
// `graph` and inspect `watches` on it directly.
std::unique_ptr<zelvane::state::AppState> state_with(std::vector<std::string> ids) {
  return std::make_unique<zelvane::state::AppState>(
      server_test::point_graph(ids), quillet::ontology::DefNamespace{}, zelvane::auth::AuthManager::empty(),
      zelvane::actions::ActionRegistry{}, zelvane::federation::Federation{});
}

// Returns the answer's `watchId` string, or an empty string when that member is absent. A parse
// failure is recorded as a test failure and also yields an empty string, so callers can assert
// against "" alone.
std::string watch_id_in(const std::string& answer) {
  auto v = quillet::util::parse_json(answer);
  EXPECT_TRUE(v.has_value()) << answer;
  const auto* w = v ? v->find("watchId") : nullptr;
  return w != nullptr ? w->as_string() : std::string();
}

}  // namespace

TEST(WsRequestReader, ReadsBothForms) {
  struct Case {
    std::string text;
    zw::WsRequest want;
  };
  // Each request comes in two forms. One is an object with named members. The other is a
  // five-element array in the order op, reqId, dis, watchId, ids, so
  // `["watchUnsub","r","dis","w",["x"]]` reads the same as the object carrying those five members.
  const std::vector<Case> cases = {
      {R"({"op":"watchSub","reqId":"1","ids":["@a","b"]})",
       {"watchSub", "1", std::nullopt, std::nullopt, std::vector<std::string>{"@a", "b"}}},
      // Nulls are absent; unknown members of any shape are skipped.
      {R"( {"op" : "watchPoll", "reqId": null, "watchId": "w", "id": 5, "body": {"x": [1, {"y": null}]}} )",
       {"watchPoll", std::nullopt, std::nullopt, "w", std::nullopt}},
      {R"(["watchPoll", null, null, "w1", null])",
       {"watchPoll", std::nullopt, std::nullopt, "w1", std::nullopt}},
      {R"(["watchUnsub", "r", "dis", "w", ["x"]])",
       {"watchUnsub", "r", "dis", "w", std::vector<std::string>{"x"}}},
      // Escapes, surrogate pairs and UTF-8 pass through.
      {R"({"op":"a\"\\\/\n\u00e9\ud83d\ude00","ids":[]})",
       {"a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80", std::nullopt, std::nullopt, std::nullopt,
        std::vector<std::string>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = zw::read_request(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(WsRequestReader, RefusesBadText) {
  // 200 nested arrays inside a member the reader would otherwise skip. The expected error falls at
  // column 146, inside the brackets: the depth limit applies even to ignored members, and reading
  // stops there rather than at the end.
  const std::string deep = R"({"op":"x","junk":)" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    std::string text;
    std::string error;  // the whole error text
  };
  // Each error is compared as a whole string, including its line and column, so any change to the
  // reader's wording or position counting breaks these cases. A four-element array is refused
  // because the array form must have exactly five elements.
  const std::vector<Case> cases = {
      {R"({"op":"a","op":"b"})", "duplicate field `op` at line 1 column 11"},
      {R"({"op":"a","ids":[],"ids":null})", "duplicate field `ids` at line 1 column 20"},
      {R"({"op":"a","reqId":7})", "invalid type: integer `7`, expected a string at line 1 column 19"},
      {R"({"op":"a","ids":["x",1.5]})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 22"},
      {R"({"op":"a","ids":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 17"},
      {R"({"op":null})", "invalid type: null, expected a string at line 1 column 7"},
      {R"({"reqId":"1"})", "missing field `op` at line 1 column 13"},
      {"{}", "missing field `op` at line 1 column 2"},
      {R"({"op":"a"} x)", "trailing characters at line 1 column 12"},
      {R"(["watchPoll", null, null, "w"])",
       "invalid length 4, expected struct WsRequest with 5 elements at line 1 column 30"},
      {"\"watchPoll\"", "invalid type: string \"watchPoll\", expected struct WsRequest at line 1 column 1"},
      {"{\n\"op\":", "EOF while parsing a value at line 2 column 6"},
      {R"({"op":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"op":"a\q"})", "invalid escape at line 1 column 11"},
      {R"({"op":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {"{\"op\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {deep, "recursion limit exceeded at line 1 column 146"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = zw::read_request(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WsRequests, SubPollUnsub) {
  auto st = state_with({"a", "c"});
  // Every request is answered as user "u", which then owns the watches it creates.
  auto answer = [&](std::string_view text) { return zw::answer_text(text, "u", *st); };

  auto sub = answer(R"({"op":"watchSub","reqId":"1","ids":["@a","b"]})");
  const std::string wid = watch_id_in(sub);
  // Only the id's length is checked here; the exact answer below is then built around it.
  ASSERT_EQ(wid.size(), 36u) << sub;
  // "b" is not in the graph, so only "a" produces a row. The "@" is dropped from "@a", and the
  // answer's members come out in the order reqId, rows, watchId.
  EXPECT_EQ(sub, R"({"reqId":"1","rows":[{"dis":"s:P a","id":"r:a","point":"m:"}],"watchId":")" + wid + "\"}");

  // Nothing changed yet: empty rows, no reqId when none was given.
  EXPECT_EQ(answer(R"({"op":"watchPoll","watchId":")" + wid + "\"}"),
            R"({"rows":[],"watchId":")" + wid + "\"}");
  HDict change;
  change.set("dis", Kind("changed"));
  // A change made through the graph is what makes the next poll return a row. This poll uses the
  // array form, and its reqId "2" is echoed back.
  ASSERT_TRUE(st->graph.update("a", change));
  EXPECT_EQ(answer(R"(["watchPoll","2",null,")" + wid + "\",null]"),
            R"({"reqId":"2","rows":[{"dis":"s:changed","id":"r:a","point":"m:"}],"watchId":")" + wid +
                "\"}");

  // A watchId on watchSub is not used: a new watch every time.
  auto other = answer(R"({"op":"watchSub","watchId":")" + wid + R"(","ids":["c"]})");
  EXPECT_NE(watch_id_in(other), wid);
  // The watchId passed with the second watchSub was ignored, so two watches now exist.
  EXPECT_EQ(st->watches.len(), 2u);

  // Unsub by ids keeps the watch and answers its id; without ids it closes.
  EXPECT_EQ(answer(R"({"op":"watchUnsub","watchId":")" + wid + R"(","ids":["@a"]})"),
            R"({"rows":[],"watchId":")" + wid + "\"}");
  EXPECT_EQ(st->watches.watches_affected_by({"a"}).size(), 0u);
  // The watch still holds "b" even though the graph has no such entity.
  EXPECT_EQ(st->watches.watches_affected_by({"b"}).size(), 1u);
  // An empty ids array counts as no ids, so the watch is closed. The answer then carries no
  // watchId.
  EXPECT_EQ(answer(R"({"op":"watchUnsub","reqId":"9","watchId":")" + wid + R"(","ids":[]})"),
            R"({"reqId":"9","rows":[]})");
  EXPECT_EQ(st->watches.len(), 1u);
}

TEST(WsRequests, ErrorAnswers) {
  auto st = state_with({"a"});
  // Two watches on "a", one owned by "u" and one by "v". The requests below come from "u".
  auto mine = st->watches.subscribe("u", {"a"}, 0);
  auto foreign = st->watches.subscribe("v", {"a"}, 0);
  ASSERT_TRUE(mine && foreign);
  struct Case {
    std::string request, answer;
  };
  // Another user's watch is refused with the same "watch not found" text as an id that does not
  // exist. Op names compare case-sensitively. A request the reader cannot parse gets no reqId,
  // because none could be read from it.
  const std::vector<Case> cases = {
      {R"({"op":"watchSub","reqId":"r","ids":[]})",
       R"({"reqId":"r","error":"watchSub requires non-empty 'ids' array"})"},
      {R"({"op":"watchSub"})", R"({"error":"watchSub requires non-empty 'ids' array"})"},
      {R"({"op":"watchPoll","reqId":"r"})", R"({"reqId":"r","error":"watchPoll requires 'watchId'"})"},
      {R"({"op":"watchUnsub","ids":["a"]})", R"({"error":"watchUnsub requires 'watchId'"})"},
      {R"({"op":"watchPoll","watchId":"nope"})", R"({"error":"watch not found: nope"})"},
      {R"({"op":"watchPoll","watchId":")" + *foreign + "\"}",
       R"({"error":"watch not found: )" + *foreign + "\"}"},
      {R"({"op":"watchUnsub","watchId":")" + *foreign + R"(","ids":["a"]})",
       R"({"error":"watch not found: )" + *foreign + "\"}"},
      {R"({"op":"watchUnsub","watchId":")" + *foreign + "\"}",
       R"({"error":"watch not found: )" + *foreign + "\"}"},
      {R"({"op":"read","reqId":"r"})", R"({"reqId":"r","error":"unknown op: read"})"},
      {R"({"op":"WatchSub","ids":["a"]})", R"({"error":"unknown op: WatchSub"})"},
      {R"({"op":"watchSub","reqId":1})",
       R"({"error":"invalid request: invalid type: integer `1`, expected a string at line 1 column 26"})"},
  };
  // Each refusal must leave the registry untouched, so the count stays at the two watches made
  // above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(zw::answer_text(c.request, "u", *st), c.answer);
  }
  // Nothing was changed by the refusals.
  EXPECT_EQ(st->watches.len(), 2u);
}

TEST(WsRequests, RegistryLimitsAreAnswered) {
  auto st = state_with({});
  std::string many = R"({"op":"watchSub","ids":[)";
  // Builds the quoted ids "0" through "1000" (1001 of them), adding a comma only before every id
  // after the first.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  EXPECT_EQ(zw::answer_text(many, "u", *st), R"j({"error":"too many entity IDs (max 1000)"})j");
  // Entity "x" does not exist, yet each watchSub still creates a watch. Twenty of these fill the
  // per-user limit.
  for (int i = 0; i < 20; ++i) {
    ASSERT_NE(watch_id_in(zw::answer_text(R"({"op":"watchSub","ids":["x"]})", "u", *st)), "");
  }
  // The 21st watch for the same user is refused.
  EXPECT_EQ(zw::answer_text(R"({"op":"watchSub","ids":["x"]})", "u", *st),
            R"({"error":"user 'u' has reached the maximum of 20 watches"})");
}

TEST(WsCompression, AnswersCompressFromTheThreshold) {
  using Kind = zw::WsPayload::Kind;
  // 511 bytes stays below the threshold and goes out unchanged as a Text payload. 512 bytes is the
  // first size that is compressed.
  const std::string small(511, 'a');
  EXPECT_EQ(zw::maybe_compress_response(small), (zw::WsPayload{Kind::Text, small}));

  const std::string big(512, 'a');
  auto p = zw::maybe_compress_response(big);
  EXPECT_EQ(p.kind, Kind::Binary);
  EXPECT_LT(p.data.size(), big.size());
  // The Binary payload is raw deflate, so it must inflate back to exactly the original text.
  auto back = zw::decompress_deflate(p.data);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, big);

  // Bytes that deflate cannot shorten go out as they are.
  std::mt19937 rng(7);
  // 2000 pseudo-random bytes from a fixed seed, so the same bytes appear on every run. Deflate
  // cannot make them shorter, so they are sent as Text even though they are past the threshold.
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise.push_back(static_cast<char>(rng() % 256));
  EXPECT_EQ(zw::maybe_compress_response(noise).kind, Kind::Text);
}

TEST(WsCompression, InflateIsBoundedAndChecked) {
  const std::string request = R"({"op":"watchPoll","watchId":"w"})";
  auto ok = zw::decompress_deflate(deflate_raw(request));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, request);

  // A bomb is cut at 10 MiB without an error.
  const std::string huge(zw::kInflateCap + 1'000'000, ' ');
  // 11 MB of spaces compressed at level 9 inflates past the cap. The result succeeds and is
  // exactly `kInflateCap` bytes long.
  auto cut = zw::decompress_deflate(deflate_raw(huge, 9));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), zw::kInflateCap);

  std::string truncated = deflate_raw(std::string(5000, 'x') + "y");
  // Half of a valid deflate stream, so the stream ends before its final block.
  truncated.resize(truncated.size() / 2);
  // A cut inside a two-byte character is not UTF-8.
  std::string split(zw::kInflateCap - 1, 'a');
  // The two-byte character starts at the cap's last byte, so the cut keeps only its first byte.
  // This is unlike the spaces above, where a cut at the cap still succeeded.
  split += "\xC3\xA9";
  // Each input must be refused: bytes that are not deflate, a stream whose content is not UTF-8,
  // the truncated stream, the character split at the cap, and an empty input.
  for (const auto& bad : {std::string("\xff\xff\xff\xff", 4), deflate_raw("\xC3\x28 not utf-8"),
                          truncated, deflate_raw(split), std::string()}) {
    EXPECT_FALSE(zw::decompress_deflate(bad).has_value());
  }
}
