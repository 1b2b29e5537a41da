// HDict: the tag dictionary.  Included from kinds/kind.hpp only.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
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
//
// A large dict changed one tag at a time out of name order would move half
// its entries on every change; instead, such changes gather in a small side
// list of additions and removals that is folded into the sorted entries once
// it grows past about the square root of the size, or when the entries are
// next walked.  Readers on several threads may fold at once: the fold runs
// under a lock and publishes through an atomic pointer.
class HDict {
 public:
  using Entry = std::pair<std::string, Kind>;
  using const_iterator = std::vector<Entry>::const_iterator;

  HDict() = default;
  HDict(const HDict& o);
  HDict(HDict&& o) noexcept;
  HDict& operator=(const HDict& o);
  HDict& operator=(HDict&& o) noexcept;
  ~HDict();
  // Builds from entries in any order; a repeated name keeps the later value.
  static HDict from_entries(std::vector<Entry> entries);

  const Kind* get(std::string_view name) const;
  Kind* get(std::string_view name);
  bool has(std::string_view name) const;
  bool missing(std::string_view name) const { return !has(name); }
  void set(std::string name, Kind value);
  std::optional<Kind> remove_tag(std::string_view name);

  // The (name, value) pairs; this order is the dict's own order.
  const_iterator begin() const { return folded().begin(); }
  const_iterator end() const { return folded().end(); }
  const std::vector<Entry>& iter() const { return folded(); }
  // The pairs sorted by the bytes of the name.
  std::vector<std::pair<const std::string*, const Kind*>> sorted_iter() const;

  // Overlays `other`: a Remove value deletes the tag, anything else is copied in.
  void merge(const HDict& other);
  // The `id` tag when it holds a Ref.
  const kinds::HRef* id() const;
  // `dis` when a Str, else the id's dis, else none.
  std::optional<std::string_view> dis() const;

  size_t size() const;
  // Whether freeing this dict frees its values: its entries are not shared
  // with a copy (a shared body only loses one holder).
  bool owns_entries() const noexcept {
    return delta_.load(std::memory_order_acquire) != nullptr || !body_ || body_.use_count() == 1;
  }
  size_t len() const { return size(); }
  bool empty() const { return size() == 0; }
  void reserve(size_t n) { own().reserve(n); }
  void clear();

  // Shared entries are still compared: a NaN equals nothing, not even itself.
  friend bool operator==(const HDict& a, const HDict& b) { return a.folded() == b.folded(); }

 private:
  struct Delta;
  using Entries = std::vector<Entry>;
  // The sorted entries with every pending change folded in.
  const Entries& folded() const {
    if (delta_.load(std::memory_order_acquire) != nullptr) fold();
    return ents();
  }
  void fold() const;
  const Entries& ents() const { return body_ ? *body_ : empty_entries(); }
  // The entries for a change: made when there are none, copied first when
  // another dict shares them.
  Entries& own();
  static const Entries& empty_entries();

  // Sorted by name, names unique; shared between copies until one of them
  // changes (copying a dict is one reference count step), null when empty.
  // A dict with pending changes never shares its entries.
  mutable std::shared_ptr<Entries> body_;
  // Pending changes of a large dict, or null (nearly always).
  mutable std::atomic<Delta*> delta_{nullptr};
};

}  // namespace quillet::data
