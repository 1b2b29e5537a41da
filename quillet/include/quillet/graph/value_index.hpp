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
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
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

// The entities filed under one key, in filing order.  A removal from a
// long list leaves a hole, found through a position table built on the
// list's first such removal; the list is compacted (in order) once holes
// outnumber entries, so a removal costs O(1) amortized, not the list's
// length.  Short lists are searched directly.
class KeyList {
 public:
  KeyList() = default;
  KeyList(const KeyList& o) : items_(o.items_), live_(o.live_) {}
  KeyList(KeyList&&) noexcept = default;
  KeyList& operator=(const KeyList& o) {
    items_ = o.items_;
    live_ = o.live_;
    where_.reset();
    return *this;
  }
  KeyList& operator=(KeyList&&) noexcept = default;

  void push_back(size_t n);
  // Removes every occurrence of n.
  void remove(size_t n);
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Appends the entries, in order, to `out`.
  void append_to(std::vector<size_t>& out) const;

 private:
  static constexpr size_t kHole = SIZE_MAX;
  static constexpr size_t kDirectLimit = 32;
  void build_where();
  void compact();
  std::vector<size_t> items_;
  size_t live_ = 0;
  // Entity to its position in items_ (long lists, after a removal); absent
  // when not built or when an entity was filed twice (then removal scans).
  std::unique_ptr<std::unordered_map<size_t, size_t>> where_;
  bool repeats_ = false;
};

class ValueIndex {
 public:
  using EntityList = std::vector<size_t>;
  using OrderedMap = std::map<OrderableKind, KeyList>;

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
