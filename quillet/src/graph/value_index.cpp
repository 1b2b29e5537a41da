/*
 * Keeps, for each registered field, an ordered map from a value key to the entity numbers holding
 * that value, and answers equality and range lookups by walking that map in key order.
 * OrderableKind makes keys from numbers and strings only, with numbers sorting first. KeyList
 * stores one key's numbers; a removal leaves a hole, and once a list is long a number-to-position
 * hash finds the slot. index_field must be called for a field before add records anything under
 * it.
 */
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
  // Example: as raw signed integers -2.0 sorts above -1.0, and the flip puts it below. -0.0
  // becomes -1, just under +0.0 at 0.
  return bits;
}

}  // namespace

// A number's unit is not part of its key, so 5 with any unit files under 5. Kinds other than
// numbers and strings get no key.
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

// Bitwise equality agrees with operator<, since the total-order key maps the bits one to one.
bool operator==(const OrderableKind& a, const OrderableKind& b) {
  if (a.v.index() != b.v.index()) return false;
  if (a.v.index() == 0)
    return std::bit_cast<uint64_t>(std::get<0>(a.v)) == std::bit_cast<uint64_t>(std::get<0>(b.v));
  return std::get<1>(a.v) == std::get<1>(b.v);
}

// A second copy of a number drops the position table and sets repeats_, so remove then scans and
// erases every copy.
void KeyList::push_back(size_t n) {
  if (where_) {
    if (!where_->emplace(n, items_.size()).second) {
      // Filed twice: positions are no longer unique, removals scan.
      where_.reset();
      repeats_ = true;
    }
  }
  items_.push_back(n);
  ++live_;
}

void KeyList::build_where() {
  where_ = std::make_unique<std::unordered_map<size_t, size_t>>();
  where_->reserve(live_);
  for (size_t p = 0; p < items_.size(); ++p) {
    if (items_[p] == kHole) continue;
    if (!where_->emplace(items_[p], p).second) {
      where_.reset();
      repeats_ = true;
      return;
    }
  }
}

void KeyList::compact() {
  size_t j = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == kHole) continue;
    if (where_ && i != j) (*where_)[items_[i]] = j;
    items_[j++] = items_[i];
  }
  items_.resize(j);
}

// Short lists and lists with repeats are scanned. Longer ones turn n's slot into a hole found
// through where_, which is built on first need.
void KeyList::remove(size_t n) {
  if (items_.size() <= kDirectLimit || repeats_) {
    const size_t before = items_.size();
    std::erase_if(items_, [&](size_t x) { return x == n; });
    live_ -= before - items_.size();
    if (items_.size() != before && where_) where_.reset();  // positions moved
    if (repeats_) {
      // Holes are gone; the table is rebuilt (and repeats checked) on the
      // next removal from a long list.
      std::erase(items_, kHole);
      live_ = items_.size();
      repeats_ = false;
    }
    return;
  }
  if (!where_) build_where();
  if (!where_) {  // repeats found
    // build_where has set repeats_, so this call takes the scan branch.
    remove(n);
    return;
  }
  auto w = where_->find(n);
  if (w == where_->end()) return;
  items_[w->second] = kHole;
  where_->erase(w);
  --live_;
  // With 10 slots and 4 live there are 6 holes, more than 4, so the list compacts to 4.
  if (items_.size() - live_ > live_) compact();
}

void KeyList::append_to(std::vector<size_t>& out) const {
  if (live_ == items_.size()) {
    out.insert(out.end(), items_.begin(), items_.end());
    return;
  }
  for (size_t n : items_)
    if (n != kHole) out.push_back(n);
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
  it->second.remove(n);
  // A key whose list is empty leaves the map.
  if (it->second.empty()) f->second.erase(it);
}

namespace {

enum class Range { Eq, Lt, Le, Gt, Ge };

// Since numbers sort before strings, lt_lookup with a string also returns every entity filed under
// a number, and gt_lookup with a number returns every one filed under a string.
ValueIndex::EntityList lookup(const ValueIndex& vi, std::string_view field,
                              const kinds::Kind& value, Range r) {
  ValueIndex::EntityList out;
  auto f = vi.fields.find(field);
  if (f == vi.fields.end()) return out;
  auto key = OrderableKind::of(value);
  if (!key) return out;
  const auto& m = f->second;
  auto append = [&](auto first, auto last) {
    for (auto it = first; it != last; ++it) it->second.append_to(out);
  };
  switch (r) {
    case Range::Eq: {
      auto it = m.find(*key);
      if (it != m.end()) it->second.append_to(out);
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

// An unregistered field, or a value that is neither a number nor a string, gives an empty list.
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
