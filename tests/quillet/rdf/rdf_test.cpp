// RDF export: Turtle and JSON-LD texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillet/codecs/rdf.hpp"
#include "quillet/util/json_writer.hpp"
#include "support/builders.hpp"

namespace {

namespace rdf = quillet::codecs::rdf;
using quillet::data::HDict;
using namespace quillet::kinds;

// Every Turtle output starts with exactly this block; with no entity to write, nothing follows it,
// not even a blank line.
const std::string kPrefixes =
    "@prefix ph: <https://project-haystack.org/def/ph/> .\n"
    "@prefix phIoT: <https://project-haystack.org/def/phIoT/> .\n"
    "@prefix entity: <urn:haystack:entity/> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n";

// The opening of every JSON-LD output up to the "@graph" key. Its prefixes are in alphabetical
// order, unlike the Turtle block.
const std::string kContext =
    "{\n"
    "  \"@context\": {\n"
    "    \"entity\": \"urn:haystack:entity/\",\n"
    "    \"ph\": \"https://project-haystack.org/def/ph/\",\n"
    "    \"phIoT\": \"https://project-haystack.org/def/phIoT/\",\n"
    "    \"xsd\": \"http://www.w3.org/2001/XMLSchema#\"\n"
    "  },\n";

using test_support::dict;

TEST(Rdf, EscapeTurtleString) {
  EXPECT_EQ(rdf::escape_turtle_string("plain"), "plain");
  // Only the quote, backslash and the \n, \r and \t characters are escaped.
  EXPECT_EQ(rdf::escape_turtle_string("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(rdf::escape_turtle_string("\r\t\\\""), "\\r\\t\\\\\\\"");
  // Other control characters and non-ASCII text pass through unchanged.
  EXPECT_EQ(rdf::escape_turtle_string("\x01 é"), "\x01 é");
}

TEST(Rdf, NoEntities) {
  // A row is written only when its id is a Ref: a string id and a missing id are both skipped.
  const std::vector<HDict> rows = {dict({{"id", Kind("not-a-ref")}, {"dis", Kind("x")}}),
                                   dict({{"dis", Kind("no id")}})};
  EXPECT_EQ(rdf::to_turtle(rows), kPrefixes);
  // An empty graph is written as "[]" on the same line as its key.
  EXPECT_EQ(rdf::to_jsonld(rows), kContext + "  \"@graph\": []\n}");
  EXPECT_EQ(rdf::to_turtle({}), kPrefixes);
}

TEST(Rdf, Turtle) {
  // In the expected text, entities are separated by a blank line and predicates come in tag-name
  // order. The id tag and the Ref's display text are not written, and a row holding only an id
  // produces no block.
  const std::vector<HDict> rows = {
      dict({{"id", Kind(HRef("site-1", std::string("Main")))},
            {"dis", Kind("Main \"HQ\"\\\n2")},
            {"site", Kind(Marker{})},
            {"siteRef", Kind(HRef("campus"))}}),
      dict({{"id", Kind("skipped")}, {"site", Kind(Marker{})}}),
      dict({{"id", Kind(HRef("lonely"))}}),  // nothing but its id
      dict({{"id", Kind(HRef("p1"))},
            {"curVal", Kind(Number(72.5, std::string("°F")))},
            {"area", Kind(Number(1.0))},
            {"big", Kind(Number(1e21))},
            {"inf", Kind(Number(std::numeric_limits<double>::infinity(), std::string("kW")))},
            {"enabled", Kind(false)},
            {"installed", Kind(*Date::from_ymd(2024, 3, 1))},
            {"tags", Kind(List{Kind(Number(1)), Kind(Marker{}), Kind("abc")})},
            {"na", Kind(NA{})}}),
  };
  EXPECT_EQ(rdf::to_turtle(rows),
            kPrefixes +
                "\n"
                "entity:site-1\n"
                "  ph:dis \"Main \\\"HQ\\\"\\\\\\n2\"^^xsd:string ;\n"
                "  ph:site ph:Marker ;\n"
                "  ph:siteRef entity:campus .\n"
                "\n"
                "entity:p1\n"
                "  ph:area \"1\"^^xsd:double ;\n"
                "  ph:big \"1000000000000000000000\"^^xsd:double ;\n"
                "  ph:curVal \"72.5\"^^xsd:double ; # unit: °F\n"
                "  ph:enabled \"false\"^^xsd:boolean ;\n"
                "  ph:inf \"inf\"^^xsd:double ; # unit: kW\n"
                "  ph:installed \"2024-03-01\"^^xsd:string ;\n"
                "  ph:na \"NA\"^^xsd:string ;\n"
                "  ph:tags \"[1, ✓, abc]\"^^xsd:string .\n");
}

TEST(Rdf, TurtleUnitCommentStaysOnOneLine) {
  const std::vector<HDict> rows = {
      dict({{"id", Kind(HRef("a"))}, {"v", Kind(Number(5, std::string("x\n<b> <c> <d> .")))}})};
  EXPECT_EQ(rdf::to_turtle(rows), kPrefixes +
                                      "\n"
                                      "entity:a\n"
                                      "  ph:v \"5\"^^xsd:double . # unit: x\\n<b> <c> <d> .\n");
}

// Ids and tag names of any text give valid local names: ordinary ones as
// they are, reserved punctuation escaped, anything else percent-encoded.
TEST(Rdf, TurtleLocalNamesAreAlwaysValid) {
  const struct {
    std::string id;
    std::string name;
    std::string subject;
    std::string predicate;
  } cases[] = {
      {"site-1.a:b_c", "curVal", "entity:site-1.a:b_c", "ph:curVal"},
      {"x,y", "a b", "entity:x\\,y", "ph:a%20b"},
      {"-a.", "x\ny", "entity:\\-a\\.", "ph:x%0Ay"},
      {"a~b", "<t>", "entity:a\\~b", "ph:%3Ct%3E"},
      {"caf\u00e9", "\u00a0", "entity:caf\u00e9", "ph:%C2%A0"},
  };
  for (const auto& c : cases) {
    const std::vector<HDict> rows = {
        dict({{"id", Kind(HRef(c.id))}, {c.name, Kind(HRef(c.id))}})};
    EXPECT_EQ(rdf::to_turtle(rows), kPrefixes + "\n" + c.subject + "\n  " + c.predicate + " " +
                                        c.subject + " .\n");
  }
}

TEST(Rdf, JsonLd) {
  const std::vector<HDict> rows = {
      dict({{"id", Kind(HRef("p1", std::string("Point")))},
            {"dis", Kind("Temp \"1\"\n")},
            {"point", Kind(Marker{})},
            {"equipRef", Kind(HRef("e1"))},
            {"curVal", Kind(Number(72, std::string("°F")))},
            {"nan", Kind(Number(std::nan("")))},
            {"on", Kind(true)},
            {"mod", Kind(*Date::from_ymd(2024, 1, 2))}}),
      dict({{"id", Kind(Number(3))}}),
      dict({{"id", Kind(HRef("lonely"))}}),
  };
  // Expected text: a number becomes a typed xsd:double with its unit dropped, and 72 is written as
  // 72.0. NaN becomes null, a Marker a typed "marker" value and a Ref an "@id" object; strings,
  // booleans and dates stay plain JSON values. Keys are sorted.
  EXPECT_EQ(rdf::to_jsonld(rows), kContext +
                                      "  \"@graph\": [\n"
                                      "    {\n"
                                      "      \"@id\": \"entity:p1\",\n"
                                      "      \"ph:curVal\": {\n"
                                      "        \"@type\": \"xsd:double\",\n"
                                      "        \"@value\": 72.0\n"
                                      "      },\n"
                                      "      \"ph:dis\": \"Temp \\\"1\\\"\\n\",\n"
                                      "      \"ph:equipRef\": {\n"
                                      "        \"@id\": \"entity:e1\"\n"
                                      "      },\n"
                                      "      \"ph:mod\": \"2024-01-02\",\n"
                                      "      \"ph:nan\": {\n"
                                      "        \"@type\": \"xsd:double\",\n"
                                      "        \"@value\": null\n"
                                      "      },\n"
                                      "      \"ph:on\": true,\n"
                                      "      \"ph:point\": {\n"
                                      "        \"@type\": \"ph:Marker\",\n"
                                      "        \"@value\": \"marker\"\n"
                                      "      }\n"
                                      "    },\n"
                                      "    {\n"
                                      "      \"@id\": \"entity:lonely\"\n"
                                      "    }\n"
                                      "  ]\n"
                                      "}");
  // The text reads back as JSON with the same structure.
  auto parsed = quillet::util::parse_json(rdf::to_jsonld(rows));
  ASSERT_TRUE(parsed) << parsed.error();
  // Two nodes, p1 and lonely; the Number-id row is left out.
  EXPECT_EQ(parsed->find("@graph")->as_array().size(), 2u);
}

}  // namespace
