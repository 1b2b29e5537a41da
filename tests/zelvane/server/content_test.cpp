// Content negotiation, streaming cuts, error grids and path permissions,
// without a server.
#include <gtest/gtest.h>

#include <limits>

#include "quillet/codecs/codec.hpp"
#include "zelvane/app.hpp"
#include "zelvane/content.hpp"
#include "zelvane/error.hpp"

namespace zc = zelvane::content;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Number;

TEST(Content, ParseAccept) {
  struct Case {
    const char* accept;
    std::string_view mime;
  };
  const Case cases[] = {
      {"", zc::kZinc},
      {"   ", zc::kZinc},
      {"*/*", zc::kZinc},
      {"application/json;q=0.5, text/trio", zc::kTrio},
      {"text/trio;q=0.8, application/json;q=0.8", zc::kTrio},
      {"application/json; v=3", zc::kJsonV3},
      {"application/json;q=0.9;v=3", zc::kJsonV3},
      {"application/json", zc::kJson},
      {"text/html, application/xml;q=0.9", zc::kZinc},
      {"text/csv", zc::kZinc},
      {"text/*", zc::kZinc},
      {"*/*;q=0.1, text/trio;q=0.5", zc::kTrio},
      {"*/*, text/trio", zc::kZinc},
      {"text/trio;q=abc", zc::kTrio},
      {"text/trio;q=-1, text/zinc;q=0", zc::kZinc},
      {"text/trio;q=0", zc::kTrio},
      {"TEXT/TRIO", zc::kZinc},
      {"text/zinc;q=0.2, application/x-haystack-binary;q=inf", zc::kBinary},
      {"text/trio;q=NaN, application/json;q=2", zc::kTrio},
      {"application/json;q=0.1;q=0.9, text/trio;q=0.5", zc::kTrio},
      {"text/html;level=1, text/trio;q=1e-1", zc::kTrio},
      {",,application/json;v=3,", zc::kJsonV3},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::parse_accept(c.accept), c.mime) << c.accept;
}

TEST(Content, NormalizeContentType) {
  struct Case {
    const char* ct;
    std::string_view mime;
  };
  const Case cases[] = {
      {"", zc::kZinc},
      {"text/plain", zc::kZinc},
      {"text/zinc; charset=utf-8", zc::kZinc},
      {"application/json; charset=utf-8", zc::kJson},
      {"application/json;charset=utf-8;v=3", zc::kJsonV3},
      {" text/trio ; x=y", zc::kTrio},
      {"Text/Trio", zc::kZinc},
      {"application/x-haystack-binary; foo", zc::kBinary},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::normalize_content_type(c.ct), c.mime) << c.ct;
  // A body declared binary is read as Zinc text.
  EXPECT_EQ(zc::request_codec("application/x-haystack-binary").mime_type(), zc::kZinc);
}

namespace {
HGrid numbered(size_t n) {
  HGrid g;
  g.cols = {HCol("n")};
  for (size_t i = 0; i < n; ++i) g.rows.push_back(HDict::from_entries({{"n", Kind(Number(double(i)))}}));
  return g;
}
}  // namespace

TEST(Content, StreamingPieces) {
  for (size_t n : {0u, 1u, 500u, 1000u, 1001u, 25001u}) {
    auto g = numbered(n);
    auto s = zc::encode_response_streaming(g, "");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->content_type, zc::kZinc);
    EXPECT_EQ(s->pieces.size(), (n + 499) / 500) << n;
    std::string joined = s->header;
    for (const auto& p : s->pieces) joined += p;
    EXPECT_EQ(joined, zc::encode_response_grid(g, "")->body) << n;
  }
  // Other text codecs put the whole grid in the header.
  auto g = numbered(1200);
  auto js = zc::encode_response_streaming(g, "application/json");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->header, zc::encode_response_grid(g, "application/json")->body);
  EXPECT_EQ(js->pieces.size(), 3u);
  for (const auto& p : js->pieces) EXPECT_TRUE(p.empty());
  // The binary format is never split.
  auto bin = zc::encode_response_streaming(g, "application/x-haystack-binary");
  ASSERT_TRUE(bin.has_value());
  EXPECT_TRUE(bin->pieces.empty());
  EXPECT_EQ(bin->header.substr(0, 3), "HBF");
}

// Each Zinc piece is exactly its rows written one at a time, for sparse
// rows, columns out of name order and names that share long prefixes.
TEST(Content, StreamingZincPiecesMatchRowByRow) {
  using quillet::kinds::HRef;
  using quillet::kinds::Marker;
  HGrid g;
  for (const char* c : {"zeta", "abcdefghij", "id", "abcdefghi", "a", "ab", "dis"}) g.cols.emplace_back(c);
  for (size_t i = 0; i < 1203; ++i) {
    std::vector<HDict::Entry> e;
    e.emplace_back("id", Kind(HRef("r." + std::to_string(i))));
    if (i % 2) e.emplace_back("abcdefghij", Kind(Number(double(i), std::string("kW"))));
    if (i % 3) e.emplace_back("abcdefghi", Kind(Marker{}));
    if (i % 5) e.emplace_back("dis", Kind("row \"" + std::to_string(i) + "\"\n"));
    if (i % 7 == 0) e.emplace_back("a", Kind(true));
    if (i % 11 == 0) e.emplace_back("zeta", Kind(std::string()));
    g.rows.push_back(HDict::from_entries(std::move(e)));
  }
  const auto& zinc = *quillet::codecs::codec_for(zc::kZinc);
  auto s = zc::encode_response_streaming(g, "text/zinc");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->pieces.size(), 3u);
  EXPECT_EQ(s->header, *zinc.encode_grid_header(g));
  for (size_t p = 0; p < s->pieces.size(); ++p) {
    std::string expect;
    for (size_t r = p * 500; r < std::min(g.rows.size(), (p + 1) * 500); ++r) {
      expect += *zinc.encode_grid_row(g.cols, g.rows[r]);
    }
    EXPECT_EQ(s->pieces[p], expect) << "piece " << p;
  }
}

TEST(ServerError, GridsAndTexts) {
  zelvane::error::HaystackError e("entity not found: x", 404);
  EXPECT_EQ(e.to_string(), "entity not found: x");
  auto body = zelvane::error::error_body(e);
  EXPECT_EQ(body.status, 404);
  EXPECT_EQ(body.content_type, "text/zinc");
  EXPECT_EQ(body.body, "ver:\"3.0\" dis:\"entity not found: x\" err\nempty\n");

  auto tricky = zelvane::error::error_body({"say \"hi\"\\\nnow", 500});
  auto g = quillet::codecs::codec_for("text/zinc")->decode_grid(tricky.body);
  ASSERT_TRUE(g.has_value()) << tricky.body;
  EXPECT_EQ(*g->meta.get("dis"), Kind("say \"hi\"\\\nnow"));
  EXPECT_TRUE(g->cols.empty());

  auto empty = zelvane::error::error_grid("");
  EXPECT_EQ(*empty.meta.get("dis"), Kind(""));
  EXPECT_EQ(zelvane::error::HaystackError("x", 500).debug(),
            "HaystackError { message: \"x\", status: 500 }");
}

TEST(ServerApp, RequiredPermission) {
  struct Case {
    const char* path;
    std::string_view perm;
  };
  const Case cases[] = {
      {"/api/system/status", "admin"},   {"/api/system/", "admin"},
      {"/api/system", "read"},           {"/api/federation/sync", "write"},
      {"/api/federation/sync/x", "write"}, {"/api/federation/syncx", "write"},
      {"/api/federation/status", "read"}, {"/api/import", "write"},
      {"/api/pointWrite", "write"},      {"/api/invokeAction", "write"},
      {"/api/hisWrite", "write"},        {"/api/loadLib", "write"},
      {"/api/unloadLib", "write"},       {"/api/hisRead", "read"},
      {"/api/import/", "read"},          {"/api/ws", "read"},
      {"/nowhere", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvane::app::required_permission(c.path), c.perm) << c.path;
}

TEST(Content, CountFromNumber) {
  EXPECT_EQ(zc::count_from_f64(2.9), 2u);
  EXPECT_EQ(zc::count_from_f64(-5), 0u);
  EXPECT_EQ(zc::count_from_f64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(zc::count_from_f64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(zc::count_from_f64(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
}
