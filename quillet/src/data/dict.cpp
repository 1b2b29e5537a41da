#include "quillet/data/dict.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace quillet::data {

namespace {
struct NameLess {
  bool operator()(const HDict::Entry& e, std::string_view n) const { return e.first < n; }
  bool operator()(std::string_view n, const HDict::Entry& e) const { return n < e.first; }
};
// Byte order of names.
// (Names are short: a plain loop beats a call to compare.)
inline bool name_less(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i];
  return a.size() < b.size();
}
}  // namespace

HDict HDict::from_entries(std::vector<Entry> entries) {
  HDict d;
  // Readers often hold the names in ascending order already.
  bool ascending = true;
  for (size_t i = 1; i < entries.size() && ascending; ++i)
    ascending = name_less(entries[i - 1].first, entries[i].first);
  if (!ascending) {
    // Stable, so equal names keep their input order; the last one wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    size_t w = 0;
    for (size_t r = 0; r < entries.size(); ++r) {
      if (w > 0 && entries[w - 1].first == entries[r].first) {
        entries[w - 1].second = std::move(entries[r].second);
      } else {
        if (w != r) entries[w] = std::move(entries[r]);
        ++w;
      }
    }
    entries.resize(w);
  }
  if (!entries.empty()) d.body_ = std::make_shared<Entries>(std::move(entries));
  return d;
}

// ---- pending changes of large dicts ----

namespace {

// Below this many entries a change goes straight into the sorted entries.
constexpr size_t kDirectLimit = 64;

// How many pending changes a dict of n entries gathers before folding them
// in: about twice the square root, so both the sorted insert into the side
// list and the share of each fold stay near sqrt(n) per change.
size_t delta_limit(size_t n) {
  size_t r = 16;
  while (r * r < n) r *= 2;
  return 2 * r;
}

// Folds of dicts read on several threads at once are serialised on one of
// these, picked by the dict's address.
std::mutex& fold_lock(const void* dict) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(dict) >> 4) % 64];
}

template <class Vec>
auto lower(Vec& v, std::string_view name) {
  return std::lower_bound(v.begin(), v.end(), name, NameLess{});
}

struct StrLess {
  bool operator()(const std::string& a, std::string_view b) const { return a < b; }
};

}  // namespace

// Additions: sorted, none of their names among the entries.  Removals:
// sorted names of entries whose values were taken out and that are gone
// once folded.
struct HDict::Delta {
  std::vector<Entry> added;
  std::vector<std::string> removed;

  bool is_removed(std::string_view name) const {
    auto it = std::lower_bound(removed.begin(), removed.end(), name, StrLess{});
    return it != removed.end() && *it == name;
  }
};

void HDict::fold() const {
  std::lock_guard lk(fold_lock(this));
  Delta* d = delta_.load(std::memory_order_relaxed);
  if (d == nullptr) return;  // another reader folded first
  // Pending changes mean the entries are this dict's own (see `own`).
  Entries& entries_ = const_cast<HDict*>(this)->own();
  std::vector<Entry> out;
  out.reserve(entries_.size() + d->added.size() - d->removed.size());
  auto a = d->added.begin();
  auto r = d->removed.begin();
  for (auto& e : entries_) {
    while (a != d->added.end() && a->first < e.first) out.push_back(std::move(*a++));
    while (r != d->removed.end() && *r < e.first) ++r;
    if (r != d->removed.end() && *r == e.first) continue;
    out.push_back(std::move(e));
  }
  for (; a != d->added.end(); ++a) out.push_back(std::move(*a));
  entries_ = std::move(out);
  delta_.store(nullptr, std::memory_order_release);
  delete d;
}

const HDict::Entries& HDict::empty_entries() {
  static const Entries none;
  return none;
}

HDict::Entries& HDict::own() {
  if (!body_) {
    body_ = std::make_shared<Entries>();
  } else if (body_.use_count() != 1) {
    body_ = std::make_shared<Entries>(*body_);
  } else {
    // The last other holder may have let go on another thread just now: see
    // its reads before writing.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *body_;
}

HDict::HDict(const HDict& o) {
  o.folded();
  body_ = o.body_;
}

HDict::HDict(HDict&& o) noexcept
    : body_(std::move(o.body_)),
      delta_(o.delta_.exchange(nullptr, std::memory_order_relaxed)) {}

HDict& HDict::operator=(const HDict& o) {
  if (this != &o) {
    HDict copy(o);
    *this = std::move(copy);
  }
  return *this;
}

HDict& HDict::operator=(HDict&& o) noexcept {
  if (this != &o) {
    delete delta_.exchange(o.delta_.exchange(nullptr, std::memory_order_relaxed),
                           std::memory_order_relaxed);
    body_ = std::move(o.body_);
    o.body_.reset();
  }
  return *this;
}

HDict::~HDict() { delete delta_.load(std::memory_order_relaxed); }

void HDict::clear() {
  delete delta_.exchange(nullptr, std::memory_order_relaxed);
  body_.reset();
}

const Kind* HDict::get(std::string_view name) const {
  const auto& e = folded();
  auto it = lower(e, name);
  if (it != e.end() && it->first == name) return &it->second;
  return nullptr;
}

// For changing a value in place, so the entries become this dict's own
// first; a read through a non-const dict should go through std::as_const to
// keep shared entries shared.
Kind* HDict::get(std::string_view name) {
  folded();
  auto it0 = lower(ents(), name);
  if (it0 == ents().end() || it0->first != name) return nullptr;
  Entries& entries_ = own();
  auto it = lower(entries_, name);
  if (it != entries_.end() && it->first == name) return &it->second;
  return nullptr;
}

bool HDict::has(std::string_view name) const {
  // No fold here: asking before each add must not fold on every add.
  const Entries& entries_ = ents();
  auto in_entries = [&] {
    auto it = lower(entries_, name);
    return it != entries_.end() && it->first == name;
  };
  if (delta_.load(std::memory_order_acquire) == nullptr) return in_entries();
  std::lock_guard lk(fold_lock(this));
  const Delta* d = delta_.load(std::memory_order_relaxed);
  if (d == nullptr) return in_entries();
  auto a = lower(d->added, name);
  if (a != d->added.end() && a->first == name) return true;
  return in_entries() && !d->is_removed(name);
}

size_t HDict::size() const {
  const Entries& entries_ = ents();
  if (delta_.load(std::memory_order_acquire) == nullptr) return entries_.size();
  std::lock_guard lk(fold_lock(this));
  const Delta* d = delta_.load(std::memory_order_relaxed);
  if (d == nullptr) return entries_.size();
  return entries_.size() + d->added.size() - d->removed.size();
}

void HDict::set(std::string name, Kind value) {
  Entries& entries_ = own();
  Delta* d = delta_.load(std::memory_order_relaxed);
  // Names in ascending order append.
  if (entries_.empty() || entries_.back().first < name) {
    if (d == nullptr || d->added.empty() || d->added.back().first < name) {
      entries_.emplace_back(std::move(name), std::move(value));
      return;
    }
  }
  auto it = lower(entries_, name);
  if (it != entries_.end() && it->first == name) {
    it->second = std::move(value);
    if (d != nullptr) {  // a removed tag set again
      auto r = std::lower_bound(d->removed.begin(), d->removed.end(), std::string_view(name),
                                StrLess{});
      if (r != d->removed.end() && *r == name) d->removed.erase(r);
    }
    return;
  }
  if (d == nullptr) {
    if (entries_.size() < kDirectLimit) {
      entries_.emplace(it, std::move(name), std::move(value));
      return;
    }
    d = new Delta;
    delta_.store(d, std::memory_order_relaxed);
  }
  auto a = lower(d->added, name);
  if (a != d->added.end() && a->first == name) {
    a->second = std::move(value);
    return;
  }
  d->added.emplace(a, std::move(name), std::move(value));
  if (d->added.size() + d->removed.size() > delta_limit(entries_.size())) fold();
}

std::optional<Kind> HDict::remove_tag(std::string_view name) {
  if (!body_) return std::nullopt;
  {
    // Nothing to take out: no copy of shared entries.
    auto it0 = lower(ents(), name);
    if (delta_.load(std::memory_order_relaxed) == nullptr &&
        (it0 == ents().end() || it0->first != name))
      return std::nullopt;
  }
  Entries& entries_ = own();
  Delta* d = delta_.load(std::memory_order_relaxed);
  auto it = lower(entries_, name);
  const bool in_entries = it != entries_.end() && it->first == name;
  if (d != nullptr && !in_entries) {
    auto a = lower(d->added, name);
    if (a == d->added.end() || a->first != name) return std::nullopt;
    Kind v = std::move(a->second);
    d->added.erase(a);
    return v;
  }
  if (!in_entries) return std::nullopt;
  if (d != nullptr && d->is_removed(name)) return std::nullopt;
  Kind v = std::move(it->second);
  // The last entry, or any of a small dict, goes at once.
  if (std::next(it) == entries_.end() || (d == nullptr && entries_.size() < kDirectLimit)) {
    entries_.erase(it);
    return v;
  }
  if (d == nullptr) {
    d = new Delta;
    delta_.store(d, std::memory_order_relaxed);
  }
  d->removed.insert(
      std::lower_bound(d->removed.begin(), d->removed.end(), name, StrLess{}), std::string(name));
  if (d->added.size() + d->removed.size() > delta_limit(entries_.size())) fold();
  return v;
}

std::vector<std::pair<const std::string*, const Kind*>> HDict::sorted_iter() const {
  const auto& e = folded();
  std::vector<std::pair<const std::string*, const Kind*>> out;
  out.reserve(e.size());
  for (const auto& [k, v] : e) out.emplace_back(&k, &v);
  return out;
}

void HDict::merge(const HDict& other) {
  if (&other == this) {  // overlaying a dict on itself: walk a copy
    HDict copy(other);
    merge(copy);
    return;
  }
  for (const auto& [name, val] : other.folded()) {
    if (val.is<kinds::Remove>())
      remove_tag(name);
    else
      set(name, val);
  }
}

const kinds::HRef* HDict::id() const {
  const Kind* v = get("id");
  return v ? v->ref() : nullptr;
}

std::optional<std::string_view> HDict::dis() const {
  if (const Kind* v = get("dis"); v && v->str()) return std::string_view(*v->str());
  if (const auto* r = id(); r && r->dis) return std::string_view(*r->dis);
  return std::nullopt;
}

std::string display(const HDict& d) {
  std::string out = "HDict({";
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out.append(", ");
    first = false;
    out.append(k);
    out.append(": ");
    kinds::display_to(out, v);
  }
  out.append("})");
  return out;
}

std::string display(const HGrid& g) {
  std::string out = "HGrid(cols: [";
  bool first = true;
  for (const auto& c : g.cols) {
    if (!first) out.append(", ");
    first = false;
    out.append(c.name);
  }
  out.append("], rows: ");
  out.append(std::to_string(g.rows.size()));
  out.push_back(')');
  return out;
}

std::string display(const HList& l) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : l.items) {
    if (!first) out.append(", ");
    first = false;
    kinds::display_to(out, v);
  }
  out.push_back(']');
  return out;
}

HGrid HGrid::from_parts_arc(HDict meta, std::vector<HCol> cols,
                            std::vector<std::shared_ptr<HDict>> rows) {
  HGrid g(std::move(meta), std::move(cols), {});
  g.rows.reserve(rows.size());
  for (auto& h : rows) {
    if (!h) {
      g.rows.emplace_back();
    } else if (h.use_count() == 1) {
      g.rows.push_back(std::move(*h));
    } else {
      g.rows.push_back(*h);
    }
    h.reset();
  }
  return g;
}

const HCol* HGrid::col(std::string_view name) const {
  for (const auto& c : cols)
    if (c.name == name) return &c;
  return nullptr;
}

HCol* HGrid::col(std::string_view name) {
  for (auto& c : cols)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace quillet::data

namespace quillet::kinds {

void debug_dict_to(std::string& out, const data::HDict& d) {
  out.append("HDict { tags: {");
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out.append(", ");
    first = false;
    debug_str_to(out, k);
    out.append(": ");
    debug_to(out, v);
  }
  out.append("} }");
}

static void debug_col_to(std::string& out, const data::HCol& c) {
  out.append("HCol { name: ");
  debug_str_to(out, c.name);
  out.append(", meta: ");
  debug_dict_to(out, c.meta);
  out.append(" }");
}

void debug_grid_to(std::string& out, const data::HGrid& g) {
  out.append("HGrid { meta: ");
  debug_dict_to(out, g.meta);
  out.append(", cols: [");
  for (size_t i = 0; i < g.cols.size(); ++i) {
    if (i) out.append(", ");
    debug_col_to(out, g.cols[i]);
  }
  out.append("], rows: [");
  for (size_t i = 0; i < g.rows.size(); ++i) {
    if (i) out.append(", ");
    debug_dict_to(out, g.rows[i]);
  }
  out.append("] }");
}

}  // namespace quillet::kinds

namespace quillet::data {
std::string debug(const HDict& d) {
  std::string s;
  kinds::debug_dict_to(s, d);
  return s;
}
std::string debug(const HCol& c) {
  std::string s;
  kinds::debug_col_to(s, c);
  return s;
}
std::string debug(const HGrid& g) {
  std::string s;
  kinds::debug_grid_to(s, g);
  return s;
}
}  // namespace quillet::data
