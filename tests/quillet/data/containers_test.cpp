// HDict, HCol, HGrid and HList: operations, equality, display and debug texts.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quillet/data/dict.hpp"
#include "quillet/data/grid.hpp"
#include "quillet/data/list.hpp"
#include "support/builders.hpp"
#include "support/printers.hpp"

using namespace quillet::data;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::List;
using quillet::kinds::Marker;
using quillet::kinds::NA;
using quillet::kinds::Null;
using quillet::kinds::Number;
using quillet::kinds::Remove;

namespace {

using test_support::dict;
using test_support::num;

// "t" and the number.
std::string tag_name_of(int i) {
  std::string s = "t";
  s += std::to_string(i);
  return s;
}

std::vector<std::string> names_of(const HDict& d) {
  std::vector<std::string> out;
  // iter() yields name and value. Only the count of names is checked, so their order does not
  // matter.
  for (const auto& [name, value] : d.iter()) out.push_back(name);
  return out;
}

}  // namespace

TEST(HDictOps, SetGetHasRemove) {
  HDict d;
  EXPECT_TRUE(d.empty());
  // get returns nullptr for an absent name, and missing is the opposite of has.
  EXPECT_EQ(d.get("a"), nullptr);
  EXPECT_FALSE(d.has("a"));
  EXPECT_TRUE(d.missing("a"));

  d.set("a", num(1));
  d.set(std::string("b"), Kind(Null{}));
  d.set("a", num(2));  // replaces, one entry
  EXPECT_EQ(d.size(), 2u);
  // len gives the same count as size.
  EXPECT_EQ(d.len(), 2u);
  ASSERT_NE(d.get("a"), nullptr);
  EXPECT_EQ(*d.get("a"), num(2));
  // A tag holding Null is present, and get returns that Null.
  EXPECT_TRUE(d.has("b"));
  EXPECT_FALSE(d.missing("b"));
  ASSERT_NE(d.get("b"), nullptr);
  EXPECT_TRUE(d.get("b")->is_null());
  // Names are exact bytes.
  EXPECT_FALSE(d.has("A"));
  EXPECT_FALSE(d.has("a "));
  EXPECT_FALSE(d.has(""));

  // Mutable access changes the stored value.
  *d.get("a") = Kind("x");
  EXPECT_EQ(*d.get("a"), Kind("x"));

  const HDict before = d;
  // Removing an absent name returns nullopt and leaves the dict equal to its earlier copy.
  EXPECT_EQ(d.remove_tag("zz"), std::nullopt);
  EXPECT_EQ(d, before);
  auto removed = d.remove_tag("a");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Kind("x"));
  EXPECT_FALSE(d.has("a"));
  EXPECT_EQ(d.size(), 1u);
  // Removing a tag that holds Null returns that Null, not nullopt, so an absent tag and a Null
  // value stay distinct.
  auto removed_null = d.remove_tag("b");
  ASSERT_TRUE(removed_null.has_value());
  EXPECT_TRUE(removed_null->is_null());
  EXPECT_TRUE(d.empty());

  // An empty tag name is a name like any other.
  d.set("", Kind(Marker{}));
  EXPECT_TRUE(d.has(""));
}

TEST(HDictOps, FromEntriesAndOrder) {
  // A repeated name keeps the later value.
  HDict d = dict({{"b", num(1)}, {"a", num(2)}, {"b", num(3)}, {"c", Kind()}});
  // The default-constructed Kind() still counts as a tag, so b, a and c give three.
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(*d.get("b"), num(3));

  // sorted_iter is by the bytes of the name: upper case, then lower case,
  // then non-ASCII.
  HDict mixed;
  for (const char* n : {"\u00e9t\u00e9", "b", "Z", "a", "aa", "_x", "1"}) mixed.set(n, num(1));
  std::vector<std::string> sorted;
  // sorted_iter yields pairs of pointers, which are dereferenced here.
  for (const auto& [name, value] : mixed.sorted_iter()) {
    sorted.push_back(*name);
    EXPECT_EQ(*value, num(1));
  }
  // By bytes, "1" sorts before "Z", "_x" falls between upper and lower case, and "a" sorts before
  // "aa" because it is its prefix.
  EXPECT_EQ(sorted, (std::vector<std::string>{"1", "Z", "_x", "a", "aa", "b", "\u00e9t\u00e9"}));
  EXPECT_EQ(names_of(mixed).size(), 7u);

  // Insertion order does not matter for equality or display.
  HDict x, y;
  x.set("site", Kind(Marker{}));
  x.set("dis", Kind("Main"));
  x.set("area", num(100));
  y.set("area", num(100));
  y.set("site", Kind(Marker{}));
  y.set("dis", Kind("Main"));
  EXPECT_EQ(x, y);
  EXPECT_EQ(display(x), display(y));
  // Display lists tags sorted by name, whatever order they were inserted in.
  EXPECT_EQ(display(x), "HDict({area: 100, dis: Main, site: \u2713})");
  EXPECT_EQ(debug(x), debug(y));
}

TEST(HDictOps, Equality) {
  const HDict a = dict({{"x", num(1)}, {"y", Kind("s")}});
  EXPECT_EQ(a, dict({{"y", Kind("s")}, {"x", num(1)}}));
  EXPECT_NE(a, dict({{"x", num(1)}}));                                   // fewer tags
  EXPECT_NE(a, dict({{"x", num(1)}, {"y", Kind("s")}, {"z", Kind()}}));  // more tags
  EXPECT_NE(a, dict({{"x", num(1)}, {"z", Kind("s")}}));                 // other name
  EXPECT_NE(a, dict({{"x", num(2)}, {"y", Kind("s")}}));                 // other value
  // Refs compare equal when only their display text differs.
  EXPECT_EQ(dict({{"r", Kind(HRef("a", "one"))}}), dict({{"r", Kind(HRef("a", "two"))}}));
  // Numbers compare by value, so 0.0 and -0.0 are equal.
  EXPECT_EQ(dict({{"n", num(0.0)}}), dict({{"n", num(-0.0)}}));
  EXPECT_EQ(HDict(), HDict());
}

TEST(HDictOps, Merge) {
  // {a: 1, b: remove} into {b: marker, c: 2} gives {a: 1, c: 2}.
  HDict target = dict({{"b", Kind(Marker{})}, {"c", num(2)}});
  const HDict other = dict({{"a", num(1)}, {"b", Kind(Remove{})}});
  const HDict other_before = other;
  // A Remove value deletes the tag from the target instead of being stored, and merge leaves its
  // argument unchanged.
  target.merge(other);
  EXPECT_EQ(target, dict({{"a", num(1)}, {"c", num(2)}}));
  EXPECT_EQ(other, other_before);

  // A Remove for an absent tag changes nothing.
  HDict d = dict({{"x", num(1)}});
  d.merge(dict({{"absent", Kind(Remove{})}}));
  EXPECT_EQ(d, dict({{"x", num(1)}}));

  // Replacing values, including with Null, and merging an empty dict.
  d.merge(dict({{"x", Kind(Null{})}, {"y", Kind(List{num(1)})}}));
  // x now holds Null rather than having been deleted.
  EXPECT_EQ(d, dict({{"x", Kind(Null{})}, {"y", Kind(List{num(1)})}}));
  d.merge(HDict());
  EXPECT_EQ(d.size(), 2u);

  // Merged values are copies: changing the source afterwards changes nothing.
  HDict src = dict({{"inner", Kind(dict({{"k", num(1)}}))}});
  HDict dst;
  dst.merge(src);
  // dict() yields a mutable pointer into the source's nested dict.
  src.get("inner")->dict()->set("k", num(2));
  EXPECT_EQ(*dst.get("inner")->dict()->get("k"), num(1));

  // A Remove nested inside a value is data, not an instruction.
  HDict nested;
  nested.merge(dict({{"l", Kind(List{Kind(Remove{})})}}));
  EXPECT_TRUE(nested.has("l"));

  // Merging a dict into a copy of itself.
  HDict self = dict({{"a", num(1)}, {"b", Kind(Remove{})}});
  const HDict self_copy = self;
  // The copy's b holds Remove, so merging deletes b from self while a stays 1.
  self.merge(self_copy);
  EXPECT_EQ(self, dict({{"a", num(1)}}));
}

TEST(HDictOps, IdAndDis) {
  // id() returns only a ref, so a dict with no id or with a Str id gives nullptr.
  EXPECT_EQ(HDict().id(), nullptr);
  EXPECT_EQ(dict({{"id", Kind("site1")}}).id(), nullptr);  // a Str id is no ref
  const HDict with_ref = dict({{"id", Kind(HRef("site1", "Site One"))}});
  ASSERT_NE(with_ref.id(), nullptr);
  EXPECT_EQ(with_ref.id()->val, "site1");
  EXPECT_EQ(with_ref.id()->dis, "Site One");

  struct Case {
    HDict d;
    std::optional<std::string> dis;
  };
  // dis() prefers a Str dis, even an empty one, and otherwise falls back to the display text of a
  // ref id. A non-Str dis is skipped. A ref without display text, or a Str id, gives nothing.
  const Case cases[] = {
      {HDict(), std::nullopt},
      {dict({{"dis", Kind("x")}}), "x"},
      {dict({{"dis", Kind("x")}, {"id", Kind(HRef("a", "Alpha"))}}), "x"},
      {dict({{"dis", num(5)}, {"id", Kind(HRef("a", "Alpha"))}}), "Alpha"},
      {dict({{"id", Kind(HRef("a", "Alpha"))}}), "Alpha"},
      {dict({{"id", Kind(HRef("a"))}}), std::nullopt},
      {dict({{"dis", num(5)}, {"id", Kind(HRef("a"))}}), std::nullopt},
      {dict({{"dis", num(5)}}), std::nullopt},
      {dict({{"id", Kind("a")}}), std::nullopt},
      {dict({{"dis", Kind("")}}), ""},
  };
  // Presence must match on both sides. The text is compared only when both have it, and the dict
  // is printed on failure.
  for (const auto& c : cases) {
    auto got = c.d.dis();
    EXPECT_EQ(got.has_value(), c.dis.has_value()) << display(c.d);
    if (got && c.dis) {
      EXPECT_EQ(std::string(*got), *c.dis) << display(c.d);
    }
  }
}

TEST(HColAndGrid, ColumnsErrAndEquality) {
  const HCol plain("a");
  EXPECT_EQ(plain.name, "a");
  EXPECT_TRUE(plain.meta.empty());
  HCol with_meta("a");
  with_meta.meta.set("dis", Kind("A"));
  // Column equality includes meta, not just the name.
  EXPECT_NE(plain, with_meta);
  EXPECT_EQ(plain, HCol(std::string("a")));
  EXPECT_NE(plain, HCol("b"));

  HGrid g;
  EXPECT_TRUE(g.meta.empty());
  EXPECT_TRUE(g.cols.empty());
  EXPECT_TRUE(g.rows.empty());
  EXPECT_FALSE(g.is_err());
  g.cols.push_back(with_meta);
  g.cols.emplace_back("b");
  g.cols.emplace_back("a");  // duplicate name: col finds the first
  ASSERT_NE(g.col("a"), nullptr);
  // col returns a pointer into cols, found by exact name.
  EXPECT_EQ(g.col("a"), &g.cols[0]);
  EXPECT_EQ(*g.col("a")->meta.get("dis")->str(), "A");
  EXPECT_EQ(g.col("b"), &g.cols[1]);
  EXPECT_EQ(g.col("c"), nullptr);
  EXPECT_EQ(g.col("A"), nullptr);

  // Any value under "err" makes an error grid, even false or Null, so presence is what counts.
  for (const Kind& err : {Kind(Marker{}), Kind(false), Kind("boom"), Kind(Null{})}) {
    HGrid e;
    e.meta.set("err", err);
    EXPECT_TRUE(e.is_err()) << display(err);
  }
  HGrid not_err;
  not_err.meta.set("error", Kind(Marker{}));
  EXPECT_FALSE(not_err.is_err());

  // Equality covers meta, columns (name and meta) and rows in order.
  HGrid a;
  a.cols.emplace_back("x");
  a.rows.push_back(dict({{"x", num(1)}}));
  a.rows.push_back(dict({{"x", num(2)}}));
  HGrid b = a;
  EXPECT_EQ(a, b);
  // Rows are compared in order, so swapping two unequal rows breaks equality.
  std::swap(b.rows[0], b.rows[1]);
  EXPECT_NE(a, b);
  b = a;
  b.meta.set("m", Kind(Marker{}));
  EXPECT_NE(a, b);
  b = a;
  b.cols[0].meta.set("m", Kind(Marker{}));
  EXPECT_NE(a, b);
  b = a;
  b.cols.emplace_back("y");
  EXPECT_NE(a, b);
  b = a;
  b.rows.pop_back();
  EXPECT_NE(a, b);
}

TEST(HColAndGrid, FromPartsArc) {
  HDict meta = dict({{"ver", Kind("3.0")}});
  std::vector<HCol> cols{HCol("id"), HCol("dis")};
  auto unique_row = std::make_shared<HDict>(dict({{"id", Kind(HRef("a"))}, {"dis", Kind("A")}}));
  auto shared_row = std::make_shared<HDict>(dict({{"id", Kind(HRef("b"))}}));
  const std::shared_ptr<HDict> elsewhere = shared_row;  // still held here
  // The shared dict appears twice in the vector, and unique_row is moved in.
  std::vector<std::shared_ptr<HDict>> rows{std::move(unique_row), shared_row, shared_row};
  // After the local handle is dropped, elsewhere and the vector still hold the shared dict.
  shared_row.reset();

  HGrid g = HGrid::from_parts_arc(meta, cols, std::move(rows));
  EXPECT_EQ(g.meta, meta);
  EXPECT_EQ(g.cols, cols);
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(g.rows[0], dict({{"id", Kind(HRef("a"))}, {"dis", Kind("A")}}));
  EXPECT_EQ(g.rows[1], dict({{"id", Kind(HRef("b"))}}));
  EXPECT_EQ(g.rows[2], dict({{"id", Kind(HRef("b"))}}));
  // The other holder's dict is untouched, and the grid's rows are copies.
  EXPECT_EQ(*elsewhere, dict({{"id", Kind(HRef("b"))}}));
  // rows[1] and rows[2] came from one pointer yet are separate dicts.
  g.rows[1].set("changed", Kind(Marker{}));
  EXPECT_FALSE(elsewhere->has("changed"));
  EXPECT_FALSE(g.rows[2].has("changed"));

  // Empty parts build a grid equal to a default-constructed one.
  const HGrid empty = HGrid::from_parts_arc(HDict(), {}, {});
  EXPECT_EQ(empty, HGrid());
}

TEST(HListOps, PushEqualityDisplay) {
  HList l;
  EXPECT_EQ(l.size(), 0u);
  EXPECT_EQ(display(l), "[]");
  // push appends at the end.
  l.push(num(1));
  l.push(Kind(Marker{}));
  l.push(Kind("abc"));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l.items[2], Kind("abc"));
  EXPECT_EQ(display(l), "[1, \u2713, abc]");
  HList same(std::vector<Kind>{num(1), Kind(Marker{}), Kind("abc")});
  EXPECT_EQ(l, same);
  same.push(Kind(NA{}));
  EXPECT_NE(l, same);
  // Copying a list copies its items, so changing the copy leaves l alone.
  HList copy = l;
  copy.items[0] = num(2);
  EXPECT_EQ(l.items[0], num(1));
}

TEST(ContainerTexts, DisplayAndDebug) {
  EXPECT_EQ(display(HDict()), "HDict({})");
  EXPECT_EQ(display(dict({{"site", Kind(Marker{})}, {"dis", Kind("Main")}})),
            "HDict({dis: Main, site: \u2713})");
  // A nested dict shows in the same form, and an empty list shows as [].
  EXPECT_EQ(display(dict({{"inner", Kind(dict({{"a", num(1)}}))}, {"l", Kind(List{})}})),
            "HDict({inner: HDict({a: 1}), l: []})");
  EXPECT_EQ(display(HGrid()), "HGrid(cols: [], rows: 0)");

  HGrid g;
  g.meta.set("err", Kind("x"));
  g.cols.emplace_back("id");
  g.cols.emplace_back("dis");
  g.rows.resize(2);
  // Grid display shows the column names in column order and the row count, but not meta or row
  // contents.
  EXPECT_EQ(display(g), "HGrid(cols: [id, dis], rows: 2)");

  EXPECT_EQ(debug(HDict()), "HDict { tags: {} }");
  // Debug text quotes tag names and shows a Marker by its kind name alone.
  EXPECT_EQ(debug(dict({{"a", Kind(Marker{})}})), "HDict { tags: {\"a\": Marker} }");
  HCol c("n\"q");
  c.meta.set("unit", Kind("kW"));
  // Quotes inside names are escaped with a backslash, and values show their kind, as in Str("kW").
  EXPECT_EQ(debug(c), "HCol { name: \"n\\\"q\", meta: HDict { tags: {\"unit\": Str(\"kW\")} } }");
  EXPECT_EQ(debug(HGrid()), "HGrid { meta: HDict { tags: {} }, cols: [], rows: [] }");
  HGrid two;
  two.cols.emplace_back("a");
  two.cols.emplace_back("b");
  two.rows.push_back(HDict());
  two.rows.push_back(dict({{"a", Kind(true)}}));
  // Rows appear in order, each in its own debug form.
  EXPECT_EQ(debug(two),
            "HGrid { meta: HDict { tags: {} }, cols: [HCol { name: \"a\", meta: HDict { tags: {} "
            "} }, HCol { name: \"b\", meta: HDict { tags: {} } }], rows: [HDict { tags: {} }, "
            "HDict { tags: {\"a\": Bool(true)} }] }");
}

TEST(ContainerSizes, EntitySizedAndLarge) {
  // A dict with many tags keeps every tag findable and in byte order.
  HDict big;
  // Names go in from t999 down to t0, the reverse of numeric order.
  for (int i = 999; i >= 0; --i) big.set(tag_name_of(i), num(i));
  EXPECT_EQ(big.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const Kind* v = big.get(tag_name_of(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, num(i));
  }
  auto sorted = big.sorted_iter();
  // The order is by bytes, so "t10" comes before "t2". The check is only that each name is
  // strictly greater than the one before it.
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(*sorted[i - 1].first, *sorted[i].first);
  std::vector<HDict::Entry> entries;
  // Names repeat: i from 999 down to 500 writes t499 through t0, and i from 499 down to 0 writes
  // them again. The later entry wins, so "t3" first gets 503 and ends up holding 3.
  for (int i = 999; i >= 0; --i) entries.emplace_back(tag_name_of(i % 500), num(i));
  const HDict built = HDict::from_entries(std::move(entries));
  EXPECT_EQ(built.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(*built.get(tag_name_of(i)), num(i)) << i;
  // The even-numbered tags are removed, which leaves the 500 odd ones.
  for (int i = 0; i < 1000; i += 2) big.remove_tag(tag_name_of(i));
  EXPECT_EQ(big.size(), 500u);
  EXPECT_FALSE(big.has("t0"));
  EXPECT_TRUE(big.has("t1"));
}
