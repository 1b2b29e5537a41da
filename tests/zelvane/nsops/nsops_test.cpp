// The namespace ops (defs, libs, specs, spec, loadLib, unloadLib, exportLib,
// validate) and the RDF exports, over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "quillet/codecs/rdf.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/ontology/namespace.hpp"
#include "zelvane/server/support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::ontology::DefNamespace;
using zelvane::app::HaystackServer;

namespace {

// Each call returns a separate graph, so servers built from it share no entities.
SharedGraph empty_graph() { return SharedGraph(quillet::graph::entity_graph::EntityGraph()); }

const DefNamespace& standard() {
  // The standard namespace loads once per test binary and is reused. If the load fails, the test
  // fails and later tests see an empty namespace.
  static const DefNamespace ns = [] {
    auto r = DefNamespace::load_standard();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : DefNamespace();
  }();
  return ns;
}

// Tests compare answers with standard(). LoadUnloadExport expects the server's libs to grow by two
// while ns.libs keeps the base count.
HaystackServer standard_server() {
  return HaystackServer(empty_graph()).with_namespace(standard());
}

std::vector<std::string> col_names(const HGrid& g) {
  std::vector<std::string> out;
  for (const auto& c : g.cols) out.push_back(c.name);
  return out;
}

// The text of a Str or Symbol cell; "<none>" when absent, "<kind>" for others.
std::string text(const HDict& row, const char* name) {
  // The caret prefix keeps a Symbol distinct from a Str of the same text, so expectations can say
  // which kind a cell must be.
  const Kind* k = row.get(name);
  if (k == nullptr) return "<none>";
  if (k->str() != nullptr) return *k->str();
  if (k->get_if<quillet::kinds::Symbol>() != nullptr) return "^" + k->get_if<quillet::kinds::Symbol>()->val;
  return "<kind>";
}

std::vector<std::string> column(const HGrid& g, const char* name) {
  std::vector<std::string> out;
  for (const auto& r : g.rows) out.push_back(text(r, name));
  return out;
}

// The Zinc version line that every request grid begins with.
const std::string kVer = "ver:\"3.0\"\n";
// Sent with blank or malformed bodies to show which ops decode JSON and which skip a blank body.
const Headers kJson = {{"Content-Type", "application/json"}};

using V = std::vector<std::string>;

// A library with three marker slots on an abstract spec and a second spec
// derived from it.
const std::string kLibA = R"(pragma: Lib <
  version: "1.2.3"
  doc: "Library a"
>

// A foo
Foo: Dict <abstract> {
  site
  equip
  ahu
}

Bar: Foo
)";

// b depends on a, so the server must refuse b until a is loaded and refuse to unload a while b is
// loaded.
const std::string kLibB = R"(pragma: Lib <
  version: "2.0.0"
  depends: { { lib: "a" } }
>

Baz: Foo { equip }
)";

// Quotes text as a Zinc Str, escaping newline, double quote and backslash. Other characters are
// copied as they are, which covers the library sources here.
std::string zinc_str(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "\"";
}

// Builds a one-row loadLib request holding the library name and its Xeto source, both as Str
// cells.
std::string load_body(const std::string& name, const std::string& source) {
  return kVer + "name,source\n" + zinc_str(name) + "," + zinc_str(source) + "\n";
}
// Builds a one-row request with only a name column, used by unloadLib and exportLib.
std::string name_body(const std::string& name) { return kVer + "name\n" + zinc_str(name) + "\n"; }

}  // namespace

TEST(NsOps, DefsListAndFilter) {
  RunningServer srv(standard_server());
  const auto& ns = standard();

  // An empty body with no Content-Type lists every def.
  auto all = post(srv.port(), "/api/defs", "");
  ASSERT_EQ(all.status, 200) << all.body;
  auto g = all.grid();
  EXPECT_EQ(col_names(g), (V{"def", "lib", "doc"}));
  // The row count is compared with the loaded namespace, so the test does not depend on how many
  // defs it bundles.
  ASSERT_EQ(g.rows.size(), ns.defs.size());
  auto defs = column(g, "def");
  // Every def cell starts with the caret from text, so this checks that the symbols are sorted.
  EXPECT_TRUE(std::is_sorted(defs.begin(), defs.end()));
  for (const auto& r : g.rows) {
    ASSERT_NE(r.get("doc"), nullptr);
    EXPECT_NE(r.get("doc")->str(), nullptr);
    EXPECT_NE(r.get("lib")->get_if<quillet::kinds::Symbol>(), nullptr);
  }
  auto ahu = std::find(defs.begin(), defs.end(), "^ahu");
  ASSERT_NE(ahu, defs.end());
  // The def column and the rows share indexes, so the iterator's offset picks ahu's row.
  const auto& ahu_row = g.rows[ahu - defs.begin()];
  EXPECT_EQ(text(ahu_row, "lib"), "^" + ns.defs.at("ahu").lib);
  EXPECT_EQ(text(ahu_row, "doc"), ns.defs.at("ahu").doc);

  // Every way of giving no usable filter lists everything, and a blank
  // body is never decoded, whatever its Content-Type.
  struct Case {
    std::string body;
    Headers headers;
  };
  // In order: whitespace under a JSON Content-Type, a filter column without rows, a different
  // column, a Number, a Ref, and an empty Str.
  const Case none[] = {
      {" \n\t ", kJson},
      {kVer + "filter\n", {}},
      {kVer + "other\n\"ahu\"\n", {}},
      {kVer + "filter\n12\n", {}},
      {kVer + "filter\n@ahu\n", {}},
      {kVer + "filter\n\"\"\n", {}},
  };
  for (const auto& c : none) {
    auto r = post(srv.port(), "/api/defs", c.body, c.headers);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(r.grid().rows.size(), ns.defs.size()) << c.body;
  }

  // Plain case-sensitive substring of the symbol; later rows are ignored.
  auto f = post(srv.port(), "/api/defs", kVer + "filter\n\"ahu\"\n\"site\"\n");
  ASSERT_EQ(f.status, 200);
  auto fd = column(f.grid(), "def");
  EXPECT_FALSE(fd.empty());
  EXPECT_TRUE(std::is_sorted(fd.begin(), fd.end()));
  // Only the first filter row counts: every result contains ahu, and the count check below rules
  // out defs matching only site.
  for (const auto& d : fd) EXPECT_NE(d.find("ahu"), std::string::npos) << d;
  std::size_t expect = 0;
  // Counts the symbols containing ahu, each bool comparison adding one per match.
  for (const auto& [sym, def] : ns.defs) expect += sym.find("ahu") != std::string::npos;
  EXPECT_EQ(fd.size(), expect);

  auto upper = post(srv.port(), "/api/defs", kVer + "filter\n\"AHU\"\n");
  ASSERT_EQ(upper.status, 200);
  auto ug = upper.grid();
  EXPECT_EQ(col_names(ug), (V{"def", "lib", "doc"}));
  // A filter that matches nothing still answers the three columns.
  EXPECT_TRUE(ug.rows.empty());

  auto bad = post(srv.port(), "/api/defs", "{not json", kJson);
  EXPECT_EQ(bad.status, 400);
  // Non-blank JSON that does not parse is a 400 with the decode prefix.
  EXPECT_TRUE(bad.dis().starts_with("failed to decode request: ")) << bad.dis();

  // libs never reads its body.
  auto libs = post(srv.port(), "/api/libs", "{not json", kJson);
  ASSERT_EQ(libs.status, 200) << libs.body;
  auto lg = libs.grid();
  EXPECT_EQ(col_names(lg), (V{"name", "version"}));
  ASSERT_EQ(lg.rows.size(), ns.libs.size());
  auto names = column(lg, "name");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Each row's version matches the namespace library of that name.
  for (const auto& r : lg.rows) EXPECT_EQ(text(r, "version"), ns.libs.at(text(r, "name")).version);
}

TEST(NsOps, EmptyNamespace) {
  // With no with_namespace call, every namespace op answers its usual columns with no rows.
  RunningServer srv{HaystackServer(empty_graph())};
  auto d = post(srv.port(), "/api/defs", "");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(col_names(d.grid()), (V{"def", "lib", "doc"}));
  EXPECT_TRUE(d.grid().rows.empty());
  auto l = post(srv.port(), "/api/libs", "");
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(col_names(l.grid()), (V{"name", "version"}));
  EXPECT_TRUE(l.grid().rows.empty());
  auto s = post(srv.port(), "/api/specs", "");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(col_names(s.grid()), (V{"qname", "name", "lib", "base", "doc", "abstract"}));
  EXPECT_TRUE(s.grid().rows.empty());
  // With no defs loaded, an entity claiming ahu yields no issues.
  auto v = post(srv.port(), "/api/validate", kVer + "id,ahu\n@a,M\n");
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(col_names(v.grid()), (V{"entity", "issueType", "detail"}));
  EXPECT_TRUE(v.grid().rows.empty());
}

TEST(NsOps, RdfExports) {
  auto graph = empty_graph();
  ASSERT_TRUE(graph.add(HDict::from_entries({{"id", Kind(HRef("s1"))}, {"site", Kind(Marker{})},
                                             {"dis", Kind("Site One")}}))
                  .has_value());
  ASSERT_TRUE(graph.add(HDict::from_entries({{"id", Kind(HRef("e1"))}, {"equip", Kind(Marker{})},
                                             {"siteRef", Kind(HRef("s1"))}}))
                  .has_value());
  // The expected bodies come from running the same codec over the graph's rows, so the test checks
  // what the server sends against the codec, not against fixed text.
  auto rows = graph.read([](const quillet::graph::entity_graph::EntityGraph& g) {
    return g.to_grid("")->rows;
  });
  RunningServer srv{HaystackServer(graph)};

  // Neither Accept nor a body changes anything.
  auto t = request(srv.port(), "GET", "/api/rdf/turtle", {{"Accept", "text/zinc"}}, "ignored");
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(t.header("content-type"), "text/turtle");
  EXPECT_EQ(t.body, quillet::codecs::rdf::to_turtle(rows));
  // A plain GET gives the same body.
  EXPECT_EQ(get(srv.port(), "/api/rdf/turtle").body, t.body);

  auto j = get(srv.port(), "/api/rdf/jsonld", {{"Accept", "text/zinc"}});
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.header("content-type"), "application/ld+json");
  EXPECT_EQ(j.body, quillet::codecs::rdf::to_jsonld(rows));

  // The RDF paths accept only GET.
  EXPECT_EQ(post(srv.port(), "/api/rdf/turtle", "").status, 405);

  RunningServer empty{HaystackServer(empty_graph())};
  auto et = get(empty.port(), "/api/rdf/turtle");
  EXPECT_EQ(et.status, 200);
  // An empty graph still answers 200 with the codec's output for no rows.
  EXPECT_EQ(et.body, quillet::codecs::rdf::to_turtle({}));
  auto ej = get(empty.port(), "/api/rdf/jsonld");
  EXPECT_EQ(ej.status, 200);
  EXPECT_EQ(ej.body, quillet::codecs::rdf::to_jsonld({}));
}

TEST(NsOps, SpecsAndSpec) {
  // No namespace is loaded, so the only specs present are those of library a.
  RunningServer srv{HaystackServer(empty_graph())};
  auto load = post(srv.port(), "/api/loadLib", load_body("a", kLibA));
  ASSERT_EQ(load.status, 200) << load.body;
  auto lg = load.grid();
  EXPECT_EQ(col_names(lg), (V{"loaded", "specs"}));
  ASSERT_EQ(lg.rows.size(), 1u);
  EXPECT_EQ(text(lg.rows[0], "loaded"), "a");
  // loadLib lists the new specs in source order joined with commas, unlike specs, which sorts by
  // qname.
  EXPECT_EQ(text(lg.rows[0], "specs"), "a::Foo,a::Bar");

  // No usable `lib` lists every spec, sorted by qname.
  for (const std::string& body : {std::string(), std::string(" \n"), kVer + "lib\n\"\"\n",
                                  kVer + "lib\n^a\n", kVer + "other\n\"a\"\n"}) {
    // Empty and blank bodies, an empty Str, a Symbol and a different column all count as no lib.
    auto r = post(srv.port(), "/api/specs", body);
    ASSERT_EQ(r.status, 200) << body << r.body;
    auto g = r.grid();
    EXPECT_EQ(col_names(g), (V{"qname", "name", "lib", "base", "doc", "abstract"}));
    EXPECT_EQ(column(g, "qname"), (V{"a::Bar", "a::Foo"})) << body;
  }
  // Only the first lib row counts, so zz is ignored.
  auto by_lib = post(srv.port(), "/api/specs", kVer + "lib\n\"a\"\n\"zz\"\n");
  ASSERT_EQ(by_lib.status, 200);
  auto g = by_lib.grid();
  ASSERT_EQ(g.rows.size(), 2u);
  const auto& bar = g.rows[0];
  const auto& foo = g.rows[1];
  EXPECT_EQ(text(bar, "name"), "Bar");
  EXPECT_EQ(text(bar, "lib"), "a");
  // Bar's base is Foo's qualified name. With no doc, the doc cell is an empty Str, and abstract is
  // absent rather than false.
  EXPECT_EQ(text(bar, "base"), "a::Foo");
  EXPECT_EQ(text(bar, "doc"), "");
  EXPECT_EQ(bar.get("abstract"), nullptr);
  // The comment line above Foo in the source becomes its doc.
  EXPECT_EQ(text(foo, "doc"), "A foo");
  ASSERT_NE(foo.get("abstract"), nullptr);
  EXPECT_NE(foo.get("abstract")->get_if<Marker>(), nullptr);
  // lib must equal the library name exactly. A prefix with ::, an unknown name and a different
  // case all match nothing.
  for (const char* lib : {"a::", "ghost", "A"}) {
    auto r = post(srv.port(), "/api/specs", kVer + "lib\n" + zinc_str(lib) + "\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(col_names(r.grid()).size(), 6u);
    EXPECT_TRUE(r.grid().rows.empty()) << lib;
  }
  auto bad_specs = post(srv.port(), "/api/specs", "{", kJson);
  EXPECT_EQ(bad_specs.status, 400);
  // specs reports bad JSON with a different prefix than defs does.
  EXPECT_TRUE(bad_specs.dis().starts_with("decode error: ")) << bad_specs.dis();

  // spec: one row with the slots in slot order; only the first row counts.
  auto one = post(srv.port(), "/api/spec", kVer + "qname\n\"a::Foo\"\n\"a::Bar\"\n");
  ASSERT_EQ(one.status, 200) << one.body;
  auto og = one.grid();
  EXPECT_EQ(col_names(og), (V{"qname", "name", "lib", "base", "doc", "abstract", "slots"}));
  ASSERT_EQ(og.rows.size(), 1u);
  EXPECT_EQ(text(og.rows[0], "qname"), "a::Foo");
  // slots lists the spec's own slots in source order, joined with commas.
  EXPECT_EQ(text(og.rows[0], "slots"), "site,equip,ahu");
  auto no_slots = post(srv.port(), "/api/spec", kVer + "qname\n\"a::Bar\"\n");
  ASSERT_EQ(no_slots.status, 200);
  // Bar declares no slots of its own, so the cell is an empty Str even though its base has three.
  EXPECT_EQ(text(no_slots.grid().rows.at(0), "slots"), "");

  struct Case {
    std::string body;
    Headers headers;
    std::string dis;
  };
  // An empty body and a qname column without rows both mean no rows. A Ref or Symbol qname, or no
  // qname column, counts as the column missing. An empty Str is looked up and not found.
  const Case errors[] = {
      {"", {}, "request grid has no rows"},
      {kVer + "qname\n", {}, "request grid has no rows"},
      {kVer + "qname\n@a\n", {}, "qname column required"},
      {kVer + "qname\n^a\n", {}, "qname column required"},
      {kVer + "other\n\"a::Foo\"\n", {}, "qname column required"},
      {kVer + "qname\n\"\"\n", {}, "spec '' not found"},
      {kVer + "qname\n\"a::Nope\"\n", {}, "spec 'a::Nope' not found"},
  };
  for (const auto& c : errors) {
    auto r = post(srv.port(), "/api/spec", c.body, c.headers);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.dis(), c.dis) << c.body;
  }
  auto json_empty = post(srv.port(), "/api/spec", "", kJson);
  EXPECT_EQ(json_empty.status, 400);
  // Unlike a Zinc request, an empty JSON body is decoded and fails.
  EXPECT_TRUE(json_empty.dis().starts_with("decode error: ")) << json_empty.dis();
}

TEST(NsOps, LoadUnloadExport) {
  RunningServer srv(standard_server());
  const auto& ns = standard();

  // Request checks shared by the three ops.
  struct Case {
    std::string path;
    std::string body;
    std::string dis;
  };
  // name and source must be Str cells. exportLib refuses an unknown library, and unloadLib refuses
  // a bundled one. Loading b before a names the missing dependency.
  const Case errors[] = {
      {"/api/loadLib", "", "request grid has no rows"},
      {"/api/unloadLib", "", "request grid has no rows"},
      {"/api/exportLib", "", "request grid has no rows"},
      {"/api/loadLib", kVer + "other\n1\n", "name column required"},
      {"/api/loadLib", kVer + "name\n^a\n", "name column required"},
      {"/api/unloadLib", kVer + "name\n@a\n", "name column required"},
      {"/api/exportLib", kVer + "name\n^a\n", "name column required"},
      {"/api/loadLib", kVer + "name,source\n\"a\",12\n", "source column required"},
      {"/api/loadLib", kVer + "name\n\"a\"\n", "source column required"},
      {"/api/exportLib", name_body("ghost"), "library 'ghost' not found"},
      {"/api/unloadLib", name_body("ph"), "cannot unload bundled library 'ph'"},
      {"/api/loadLib", load_body("b", kLibB),
       "load error: load error: library 'b' depends on 'a' which is not loaded"},
  };
  for (const auto& c : errors) {
    auto r = post(srv.port(), c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.dis(), c.dis) << c.path << " " << c.body;
  }
  for (const char* path : {"/api/loadLib", "/api/unloadLib", "/api/exportLib"}) {
    auto r = post(srv.port(), path, "", kJson);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.dis().starts_with("decode error: ")) << r.dis();
  }
  // The backtick line makes the source fail to parse. The message includes a line number, so only
  // the prefix is compared.
  auto parse = post(srv.port(), "/api/loadLib", load_body("x", "Foo: Dict { site }\n`\n"));
  EXPECT_EQ(parse.status, 400);
  EXPECT_TRUE(parse.dis().starts_with("load error: parse error at line ")) << parse.dis();

  // Load a, then b on top of it; both show in libs and specs.
  ASSERT_EQ(post(srv.port(), "/api/loadLib", load_body("a", kLibA)).status, 200);
  // b loads once a is present and reports only its own spec.
  auto lb = post(srv.port(), "/api/loadLib", load_body("b", kLibB));
  ASSERT_EQ(lb.status, 200) << lb.body;
  EXPECT_EQ(text(lb.grid().rows.at(0), "specs"), "b::Baz");
  auto libs = column(post(srv.port(), "/api/libs", "").grid(), "name");
  // Both loaded libraries are added to the namespace's bundled ones.
  EXPECT_EQ(libs.size(), ns.libs.size() + 2);
  EXPECT_NE(std::find(libs.begin(), libs.end(), "b"), libs.end());
  EXPECT_EQ(column(post(srv.port(), "/api/specs", kVer + "lib\n\"b\"\n").grid(), "qname"),
            (V{"b::Baz"}));

  // Export answers the name as sent and the library's Xeto text.
  auto ex = post(srv.port(), "/api/exportLib", name_body("a"));
  ASSERT_EQ(ex.status, 200) << ex.body;
  auto eg = ex.grid();
  EXPECT_EQ(col_names(eg), (V{"name", "source"}));
  EXPECT_EQ(text(eg.rows.at(0), "name"), "a");
  std::string source = text(eg.rows.at(0), "source");
  EXPECT_NE(source.find("pragma"), std::string::npos);
  EXPECT_NE(source.find("Foo"), std::string::npos);

  // a cannot go while b depends on it; both stay.
  auto refused = post(srv.port(), "/api/unloadLib", name_body("a"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.dis(), "cannot unload 'a': library 'b' depends on it");
  // The refused unload leaves both libraries in place.
  EXPECT_EQ(column(post(srv.port(), "/api/libs", "").grid(), "name").size(), ns.libs.size() + 2);

  // Unloading b first lets a go. A name never loaded also answers 200 and echoes the name.
  for (const char* name : {"b", "a", "never-loaded"}) {
    auto r = post(srv.port(), "/api/unloadLib", name_body(name));
    ASSERT_EQ(r.status, 200) << name << r.body;
    auto g = r.grid();
    EXPECT_EQ(col_names(g), (V{"unloaded"}));
    EXPECT_EQ(text(g.rows.at(0), "unloaded"), name);
  }
  EXPECT_EQ(column(post(srv.port(), "/api/libs", "").grid(), "name").size(), ns.libs.size());
  EXPECT_TRUE(post(srv.port(), "/api/specs", kVer + "lib\n\"a\"\n").grid().rows.empty());
  // With a unloaded, its spec can no longer be found.
  EXPECT_EQ(post(srv.port(), "/api/spec", kVer + "qname\n\"a::Foo\"\n").status, 400);
}

TEST(NsOps, Validate) {
  RunningServer srv(standard_server());
  // Issues come only from marker tags whose def needs another marker: here ahu and fcu each need
  // equip.
  const std::string body = kVer +
                           "id,ahu,fcu,equip,dis,site,notADef\n"
                           "@a,M,,,,,\n"           // one issue, named
                           "\"x\",M,M,,,,\n"       // two issues, unnamed
                           ",M,,M,,,\n"            // passes
                           ",\"ahu\",,,\"d\",,M\n"  // non-marker and unknown tags
                           "@b,M,,,,,\n";          // a second named group
  auto r = post(srv.port(), "/api/validate", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.grid();
  EXPECT_EQ(col_names(g), (V{"entity", "issueType", "detail"}));
  // Four issues: one for a, two for the Str-id row and one for b. The passing row and the
  // non-marker row add none.
  ASSERT_EQ(g.rows.size(), 4u) << r.body;
  EXPECT_EQ(text(g.rows[0], "entity"), "a");
  EXPECT_EQ(text(g.rows[0], "detail"),
            "Entity claims 'ahu' but is missing mandatory marker 'equip'");
  std::vector<std::string> second = {text(g.rows[1], "detail"), text(g.rows[2], "detail")};
  // The two issues of one entity come in no fixed order, so they are sorted before comparing.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (V{"Entity claims 'ahu' but is missing mandatory marker 'equip'",
                       "Entity claims 'fcu' but is missing mandatory marker 'equip'"}));
  // A Str id does not name the entity, so these rows have no entity cell.
  EXPECT_EQ(g.rows[1].get("entity"), nullptr);
  EXPECT_EQ(g.rows[2].get("entity"), nullptr);
  EXPECT_EQ(text(g.rows[3], "entity"), "b");
  for (const auto& row : g.rows) EXPECT_EQ(text(row, "issueType"), "missing_marker");

  auto passing = post(srv.port(), "/api/validate", kVer + "id,ahu,equip\n@a,M,M\n");
  ASSERT_EQ(passing.status, 200);
  EXPECT_EQ(col_names(passing.grid()), (V{"entity", "issueType", "detail"}));
  EXPECT_TRUE(passing.grid().rows.empty());
  // An empty Zinc body validates nothing and answers an empty grid.
  auto empty = post(srv.port(), "/api/validate", "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.grid().rows.empty());
  auto json_empty = post(srv.port(), "/api/validate", "", kJson);
  EXPECT_EQ(json_empty.status, 400);
  EXPECT_TRUE(json_empty.dis().starts_with("decode error: ")) << json_empty.dis();
}

TEST(NsOps, ConcurrentLoadsAndReads) {
  RunningServer srv(standard_server());
  const auto& ns = standard();
  std::vector<std::thread> threads;
  // Worker threads count failures in an atomic, which is checked once after all threads are
  // joined.
  std::atomic<int> failures{0};
  // Four threads each load, list, read and unload their own library, c0 to c3, ten times, so loads
  // of different libraries overlap with reads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string name = "c" + std::to_string(t);
        // Each iteration uses a new spec name, so a spec left from the previous load would fail
        // the specs check.
        auto spec_src = "Foo" + std::to_string(i) + ": Dict { site }\n";
        if (post(srv.port(), "/api/loadLib", load_body(name, spec_src)).status != 200) ++failures;
        auto specs = post(srv.port(), "/api/specs", kVer + "lib\n" + zinc_str(name) + "\n");
        // Since each iteration ends with an unload, the library must hold exactly the spec just
        // loaded.
        if (column(specs.grid(), "qname") != V{name + "::Foo" + std::to_string(i)}) ++failures;
        // Loading and unloading these libraries must not change the def count seen by other
        // threads.
        if (post(srv.port(), "/api/defs", "").grid().rows.size() != ns.defs.size()) ++failures;
        if (post(srv.port(), "/api/unloadLib", name_body(name)).status != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread ends by unloading, so only the standard libraries remain.
  EXPECT_EQ(post(srv.port(), "/api/libs", "").grid().rows.size(), ns.libs.size());
}
