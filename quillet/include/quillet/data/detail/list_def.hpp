// HList.  Included from kinds/kind.hpp only.
#pragma once

#include <vector>

namespace quillet::data {

// A stand-alone ordered list of values.
struct HList {
  // The values in order; the defaulted equality below compares them pairwise with Kind equality,
  // so order matters.
  std::vector<Kind> items;

  HList() = default;
  explicit HList(std::vector<Kind> v) : items(std::move(v)) {}
  void push(Kind v) { items.push_back(std::move(v)); }
  size_t size() const { return items.size(); }

  friend bool operator==(const HList&, const HList&) = default;
};

}  // namespace quillet::data

namespace quillet::kinds {
// A pointer into the dict that this Kind holds, or null when it holds any other alternative; it
// stays valid only while the Kind keeps that value.
inline const data::HDict* Kind::dict() const noexcept {
  auto* b = get_if<Box<data::HDict>>();
  return b ? b->get() : nullptr;
}
inline const data::HGrid* Kind::grid() const noexcept {
  auto* b = get_if<Box<data::HGrid>>();
  return b ? b->get() : nullptr;
}
inline data::HDict* Kind::dict() noexcept {
  auto* b = get_if<Box<data::HDict>>();
  return b ? b->get() : nullptr;
}
inline data::HGrid* Kind::grid() noexcept {
  auto* b = get_if<Box<data::HGrid>>();
  return b ? b->get() : nullptr;
}
// The dict is moved into a Box, so the variant holds the Box alternative that dict() looks for.
inline Kind::Kind(data::HDict d) : KindVariant(Box<data::HDict>(std::move(d))) {}
inline Kind::Kind(data::HGrid g) : KindVariant(Box<data::HGrid>(std::move(g))) {}
// Compares the underlying variants: different alternatives are unequal, the same alternative
// compares by its own equality.
inline bool operator==(const Kind& a, const Kind& b) {
  return static_cast<const KindVariant&>(a) == static_cast<const KindVariant&>(b);
}
}  // namespace quillet::kinds

namespace quillet::data {
std::string display(const HDict& d);
std::string display(const HGrid& g);
std::string display(const HList& l);
std::string debug(const HDict& d);
std::string debug(const HCol& c);
std::string debug(const HGrid& g);
}  // namespace quillet::data
