// The value index: for a chosen set of tag names (fields), the entities
// ordered by the value of that tag.  Only Number (unit dropped) and Str
// values are held; every Number key sorts before every Str key, numbers by
// the IEEE 754 total order, texts by bytes.  Lookups give supersets of the
// entities that compare truly; callers re-check every candidate.
//
// Negative zero is filed (and looked up) under positive zero, since filter
// evaluation treats the two as equal.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/graph/bitmap.hpp"
#include "quillet/kinds/kind.hpp"

namespace quillet::graph::value_index {

// The key of the index: a Number's float value or a text, in that order.
struct OrderableKind {
  std::variant<double, std::string> v;

  bool is_number() const { return v.index() == 0; }
  // The key of a value: Number or Str; none for any other kind.
  static std::optional<OrderableKind> of(const kinds::Kind& k);

  friend bool operator<(const OrderableKind& a, const OrderableKind& b);
  friend bool operator==(const OrderableKind& a, const OrderableKind& b);
};

class ValueIndex {
 public:
  using EntityList = std::vector<size_t>;
  using OrderedMap = std::map<OrderableKind, EntityList>;

  // Field name to its ordered map; a map never holds a key with an empty list.
  TextMap<OrderedMap> fields;

  ValueIndex() = default;

  bool has_field(std::string_view field) const { return fields.find(field) != fields.end(); }
  // Registers a field (keeps the entries of one already registered).
  void index_field(std::string_view field);
  void add(size_t n, std::string_view field, const kinds::Kind& value);
  // Removes every occurrence of `n` under the value's key.
  void remove(size_t n, std::string_view field, const kinds::Kind& value);

  EntityList eq_lookup(std::string_view field, const kinds::Kind& value) const;
  EntityList lt_lookup(std::string_view field, const kinds::Kind& value) const;
  EntityList le_lookup(std::string_view field, const kinds::Kind& value) const;
  EntityList gt_lookup(std::string_view field, const kinds::Kind& value) const;
  EntityList ge_lookup(std::string_view field, const kinds::Kind& value) const;
};

}  // namespace quillet::graph::value_index

namespace quillet::graph {
using value_index::OrderableKind;
using value_index::ValueIndex;
}  // namespace quillet::graph
