// HDict: the tag dictionary.  Included from kinds/kind.hpp only.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::data {

using kinds::Kind;

// A map from tag name to value.  Entries are kept sorted by the bytes of the
// name, so lookups are a binary search and `sorted_iter` is free; iteration
// order is otherwise unspecified to callers.
class HDict {
 public:
  using Entry = std::pair<std::string, Kind>;
  using const_iterator = std::vector<Entry>::const_iterator;

  HDict() = default;
  // Builds from entries in any order; a repeated name keeps the later value.
  static HDict from_entries(std::vector<Entry> entries);

  const Kind* get(std::string_view name) const;
  Kind* get(std::string_view name);
  bool has(std::string_view name) const { return get(name) != nullptr; }
  bool missing(std::string_view name) const { return !has(name); }
  void set(std::string name, Kind value);
  std::optional<Kind> remove_tag(std::string_view name);

  // The (name, value) pairs; this order is the dict's own order.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& iter() const { return entries_; }
  // The pairs sorted by the bytes of the name.
  std::vector<std::pair<const std::string*, const Kind*>> sorted_iter() const;

  // Overlays `other`: a Remove value deletes the tag, anything else is copied in.
  void merge(const HDict& other);
  // The `id` tag when it holds a Ref.
  const kinds::HRef* id() const;
  // `dis` when a Str, else the id's dis, else none.
  std::optional<std::string_view> dis() const;

  size_t size() const { return entries_.size(); }
  size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }

  friend bool operator==(const HDict& a, const HDict& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by name, names unique
};

}  // namespace quillet::data
