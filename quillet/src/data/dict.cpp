#include "quillet/data/dict.hpp"

#include <algorithm>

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
  d.entries_ = std::move(entries);
  return d;
}

const Kind* HDict::get(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, NameLess{});
  if (it != entries_.end() && it->first == name) return &it->second;
  return nullptr;
}

Kind* HDict::get(std::string_view name) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, NameLess{});
  if (it != entries_.end() && it->first == name) return &it->second;
  return nullptr;
}

void HDict::set(std::string name, Kind value) {
  if (entries_.empty() || entries_.back().first < name) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(name), NameLess{});
  if (it != entries_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(name), std::move(value));
  }
}

std::optional<Kind> HDict::remove_tag(std::string_view name) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, NameLess{});
  if (it == entries_.end() || it->first != name) return std::nullopt;
  Kind v = std::move(it->second);
  entries_.erase(it);
  return v;
}

std::vector<std::pair<const std::string*, const Kind*>> HDict::sorted_iter() const {
  std::vector<std::pair<const std::string*, const Kind*>> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.emplace_back(&k, &v);
  return out;
}

void HDict::merge(const HDict& other) {
  for (const auto& [name, val] : other.entries_) {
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
