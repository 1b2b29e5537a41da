#include "quillet/graph/value_index.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quillet::graph::value_index {

namespace {

// A sort key of a double under the IEEE 754 total order.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  // Negative values: flip every bit but the sign so that larger magnitudes
  // sort lower.
  if (bits < 0) bits ^= INT64_MAX;
  return bits;
}

}  // namespace

std::optional<OrderableKind> OrderableKind::of(const kinds::Kind& k) {
  if (const kinds::Number* n = k.number()) {
    // Filter evaluation treats -0 and +0 as equal numbers: file both as +0.
    double v = n->val == 0.0 ? 0.0 : n->val;
    return OrderableKind{v};
  }
  if (const std::string* s = k.str()) return OrderableKind{*s};
  return std::nullopt;
}

bool operator<(const OrderableKind& a, const OrderableKind& b) {
  if (a.v.index() != b.v.index()) return a.v.index() < b.v.index();
  if (a.v.index() == 0)
    return total_order_key(std::get<0>(a.v)) < total_order_key(std::get<0>(b.v));
  return std::get<1>(a.v) < std::get<1>(b.v);
}

bool operator==(const OrderableKind& a, const OrderableKind& b) {
  if (a.v.index() != b.v.index()) return false;
  if (a.v.index() == 0)
    return std::bit_cast<uint64_t>(std::get<0>(a.v)) == std::bit_cast<uint64_t>(std::get<0>(b.v));
  return std::get<1>(a.v) == std::get<1>(b.v);
}

void ValueIndex::index_field(std::string_view field) {
  if (fields.find(field) == fields.end()) fields.emplace(std::string(field), OrderedMap());
}

void ValueIndex::add(size_t n, std::string_view field, const kinds::Kind& value) {
  auto f = fields.find(field);
  if (f == fields.end()) return;
  auto key = OrderableKind::of(value);
  if (!key) return;
  f->second[std::move(*key)].push_back(n);
}

void ValueIndex::remove(size_t n, std::string_view field, const kinds::Kind& value) {
  auto f = fields.find(field);
  if (f == fields.end()) return;
  auto key = OrderableKind::of(value);
  if (!key) return;
  auto it = f->second.find(*key);
  if (it == f->second.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), n), list.end());
  if (list.empty()) f->second.erase(it);
}

namespace {

enum class Range { Eq, Lt, Le, Gt, Ge };

ValueIndex::EntityList lookup(const ValueIndex& vi, std::string_view field,
                              const kinds::Kind& value, Range r) {
  ValueIndex::EntityList out;
  auto f = vi.fields.find(field);
  if (f == vi.fields.end()) return out;
  auto key = OrderableKind::of(value);
  if (!key) return out;
  const auto& m = f->second;
  auto append = [&](auto first, auto last) {
    for (auto it = first; it != last; ++it) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  switch (r) {
    case Range::Eq: {
      auto it = m.find(*key);
      if (it != m.end()) out = it->second;
      break;
    }
    case Range::Lt: append(m.begin(), m.lower_bound(*key)); break;
    case Range::Le: append(m.begin(), m.upper_bound(*key)); break;
    case Range::Gt: append(m.upper_bound(*key), m.end()); break;
    case Range::Ge: append(m.lower_bound(*key), m.end()); break;
  }
  return out;
}

}  // namespace

ValueIndex::EntityList ValueIndex::eq_lookup(std::string_view field, const kinds::Kind& value) const {
  return lookup(*this, field, value, Range::Eq);
}
ValueIndex::EntityList ValueIndex::lt_lookup(std::string_view field, const kinds::Kind& value) const {
  return lookup(*this, field, value, Range::Lt);
}
ValueIndex::EntityList ValueIndex::le_lookup(std::string_view field, const kinds::Kind& value) const {
  return lookup(*this, field, value, Range::Le);
}
ValueIndex::EntityList ValueIndex::gt_lookup(std::string_view field, const kinds::Kind& value) const {
  return lookup(*this, field, value, Range::Gt);
}
ValueIndex::EntityList ValueIndex::ge_lookup(std::string_view field, const kinds::Kind& value) const {
  return lookup(*this, field, value, Range::Ge);
}

}  // namespace quillet::graph::value_index
