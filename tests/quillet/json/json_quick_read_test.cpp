// Texts are read by a quick one-pass reader that gives up on anything but
// the writers' own shape (keys ascending, each once) and then by the thorough
// reader over sorted member lists.  Whatever road a text takes, the outcome
// must be that of the thorough reader alone, which the tree functions
// (decode_grid_value / decode_kind over util::parse_json) always use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/codecs/json.hpp"
#include "quillet/util/json_writer.hpp"

namespace {

using quillet::codecs::CodecResult;
using quillet::codecs::JSON3;
using quillet::codecs::JSON4;
using quillet::data::HGrid;
using quillet::kinds::Kind;
namespace v3 = quillet::codecs::json::v3;
namespace v4 = quillet::codecs::json::v4;

// The outcome as text: the debug text of the value (exact, NaN and -0
// included) or the error message.
template <class T>
std::string outcome(const CodecResult<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  return quillet::kinds::debug(Kind(*r));
}

std::string tree_grid_v4(const std::string& text) {
  auto json = quillet::util::parse_json(text);
  if (!json) return "not json";
  return outcome(v4::decode_grid_value(*json));
}
std::string tree_kind_v4(const std::string& text) {
  auto json = quillet::util::parse_json(text);
  if (!json) return "not json";
  return outcome(v4::decode_kind(*json));
}

const std::vector<std::string>& v4_grids() {
  static const std::vector<std::string> texts = {
      // the writer's shape
      R"({"_kind":"grid","cols":[{"name":"id"},{"meta":{"dis":"Temp"},"name":"v"}],)"
      R"("meta":{"dis":"x"},"rows":[{"id":{"_kind":"ref","dis":"A","val":"a"},)"
      R"("v":{"_kind":"number","unit":"°F","val":72.5}},{"id":{"_kind":"ref","val":"b"}}]})",
      // every kind, nested lists, dicts and grids
      R"({"rows":[{"a":{"_kind":"marker"},"b":{"_kind":"na"},"c":{"_kind":"remove"},"d":true,)"
      R"("e":null,"f":"text","g":{"_kind":"uri","val":"http://x"},"h":{"_kind":"symbol","val":"site"},)"
      R"("i":{"_kind":"date","val":"2024-02-29"},"j":{"_kind":"time","val":"10:20:30.5"},)"
      R"("k":{"_kind":"dateTime","tz":"New_York","val":"2024-01-01T10:00:00.25-05:00"},)"
      R"("l":{"_kind":"coord","lat":37.5,"lng":"-inf"},"m":{"_kind":"xstr","type":"Bin","val":"t/p"},)"
      R"("n":[1,[2,[3,{"x":{"_kind":"number","val":"NaN"}}]]],)"
      R"("o":{"_kind":"grid","cols":[],"rows":[{"p":1}]},"q":{"r":{"s":-0}}}]})",
      // numbers: integers, -0, -0.0, large integers, exponents, strings
      R"({"rows":[{"a":-0,"b":-0.0,"c":9007199254740993,"d":18446744073709551615,)"
      R"("e":123456789012345678901234567890,"f":1e300,"g":{"_kind":"number","val":"1e3"},)"
      R"("h":{"_kind":"number","val":"INF"},"i":{"_kind":"number","unit":5,"val":-0}}]})",
      // keys out of order, repeated keys, escaped keys
      R"({"rows":[{"b":1,"a":2}]})",
      R"({"rows":[{"a":1,"a":2}]})",
      R"({"rows":[{"a":1}],"rows":[{"b":2}]})",
      R"({"rows":[{"a\u0062":1,"ab":2}]})",
      R"({"rows":[{"x":{"val":"a","_kind":"ref"}}]})",
      R"({"rows":[{"x":{"_kind":"ref","val":"a","val":"b"}}]})",
      // `_kind` not first, or not a string
      R"({"rows":[{"x":{"A":1,"_kind":"marker"}}]})",
      R"({"rows":[{"x":{"_kind":3,"a":1}}]})",
      // members a kind does not read, wrong member types
      R"({"rows":[{"x":{"_kind":"ref","dis":5,"more":[1,2],"val":"a"}}]})",
      R"({"rows":[{"x":{"_kind":"dateTime","tz":7,"val":"2024-01-01T10:00:00Z"}}]})",
      R"({"rows":[{"x":{"_kind":"coord","lat":"NaN","lng":1}}]})",
      // grid members: meta `ver` and `_kind`, odd types, extra members
      R"({"_kind":"grid","cols":[{"extra":1,"meta":{"_kind":"x"},"name":"a"}],)"
      R"("meta":{"_kind":"grid","ver":"3.0","z":1},"other":{"q":1},"rows":[]})",
      R"({"cols":5,"meta":"m","rows":{"a":1}})",
      R"({})",
      // failures
      R"({"rows":[{"x":{"_kind":"number"}}]})",
      R"({"rows":[{"x":{"_kind":"number","val":true}}]})",
      R"({"rows":[{"x":{"_kind":"number","val":"abc"}}]})",
      R"({"rows":[{"x":{"_kind":"date","val":"2024-02-30"}}]})",
      R"({"rows":[{"x":{"_kind":"time","val":"25:00:00"}}]})",
      R"({"rows":[{"x":{"_kind":"dateTime","val":"x"}}]})",
      R"({"rows":[{"x":{"_kind":"coord","lat":"bad","lng":1}}]})",
      R"({"rows":[{"x":{"_kind":"xstr","val":"v"}}]})",
      R"({"rows":[{"x":{"_kind":"ref"}}]})",
      R"({"rows":[{"x":{"_kind":"dict"}}]})",
      R"({"rows":[{"x":{"_kind":"nope"}}],"cols":[{"meta":{}}]})",
      R"({"cols":[3]})",
      R"({"cols":[{"name":1}]})",
      R"({"rows":[1]})",
      R"({"rows":[{"a":1}],"meta":{"b":{"_kind":"bad"}}})",
  };
  return texts;
}

TEST(JsonQuickRead, V4GridsReadAsTheThoroughReaderReadsThem) {
  for (const std::string& text : v4_grids()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(JSON4.decode_grid(text)), tree_grid_v4(text));
    EXPECT_EQ(outcome(JSON4.decode_scalar(text)), tree_kind_v4(text));
  }
}

TEST(JsonQuickRead, V4ScalarsReadAsTheThoroughReaderReadsThem) {
  for (const std::string text :
       {R"("s")", "-0", "12", "[1,{\"_kind\":\"marker\"}]", "null", R"({"b":1,"a":{"_kind":"na"}})",
        R"({"_kind":"number","val":-0})", R"({"_kind":"grid"})", R"({"_kind":"bogus"})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(JSON4.decode_scalar(text)), tree_kind_v4(text));
  }
}

TEST(JsonQuickRead, V3GridsReadAsTheThoroughReaderReadsThem) {
  const std::vector<std::string> texts = {
      R"({"cols":[{"dis":"s:Temp","name":"v"}],"meta":{"ver":"3.0","x":"n:1"},)"
      R"("rows":[{"v":"n:72.5 °F","w":"r:a Alpha","x":["m:",{"cols":[],"meta":{}}],)"
      R"("y":"t:2024-01-01T10:00:00-05:00 New_York","z":{"q":"c:1,2"}}]})",
      R"({"cols":[],"meta":{"ver":"s:2.0"},"rows":[{"b":"s:1","a":"n:2"}]})",
      R"({"cols":[],"meta":{},"rows":[{"a":"n:1","a":"n:2"}]})",
      R"({"cols":[],"meta":{},"rows":[{"a":"n:x"}]})",
      R"({"cols":[{"dis":"s:a"}],"meta":{},"rows":[]})",
      R"({"rows":[{"a":-0,"b":{"meta":1,"cols":2}}]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto json = quillet::util::parse_json(text);
    ASSERT_TRUE(json);
    EXPECT_EQ(outcome(JSON3.decode_grid(text)), outcome(v3::decode_grid_from_map(*json)));
    EXPECT_EQ(outcome(JSON3.decode_scalar(text)), outcome(v3::decode_kind(*json)));
  }
}

// Whatever the writer writes takes the quick road and reads back the same.
TEST(JsonQuickRead, WrittenGridsReadBack) {
  HGrid g;
  g.meta.set("dis", Kind("Grid"));
  g.cols.emplace_back("a");
  g.cols.emplace_back("b");
  g.cols[1].meta.set("unit", Kind("kW"));
  for (int i = 0; i < 50; ++i) {
    quillet::data::HDict row;
    row.set("a", Kind(quillet::kinds::Number(i * 0.5, std::string("kW"))));
    row.set("b", Kind(quillet::kinds::List{Kind("x"), Kind(quillet::kinds::Marker{})}));
    row.set("c", Kind(quillet::kinds::HRef("r" + std::to_string(i), std::string("R"))));
    g.rows.push_back(std::move(row));
  }
  for (const auto* codec : {static_cast<const quillet::codecs::Codec*>(&JSON3),
                            static_cast<const quillet::codecs::Codec*>(&JSON4)}) {
    auto text = codec->encode_grid(g);
    ASSERT_TRUE(text);
    auto back = codec->decode_grid(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(quillet::kinds::debug(Kind(*back)), quillet::kinds::debug(Kind(g)));
  }
}

}  // namespace
