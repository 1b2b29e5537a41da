// The in-memory history store.
#include "zelvane/his_store.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zelvane::his_store {

namespace {

// Transparent hashing, together with std::equal_to<>, lets find take a string_view without
// building a std::string key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using Series = std::vector<HisItem>;

bool before(const OffsetDateTime& a, const OffsetDateTime& b) { return a.instant_cmp(b) < 0; }

}  // namespace

// One shared_mutex guards the whole map: writes take it exclusively, and reads and lengths share
// it.
struct HisStore::State {
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, Series, TextHash, std::equal_to<>> series;
};

HisStore::HisStore() : state_(std::make_unique<State>()) {}
HisStore::~HisStore() = default;
HisStore::HisStore(HisStore&&) noexcept = default;
HisStore& HisStore::operator=(HisStore&&) noexcept = default;

void HisStore::write(std::string_view id, std::vector<HisItem> items) const {
  std::unique_lock lock(state_->lock);
  auto it = state_->series.find(id);
  // An id is registered even when items is empty, so len then reports 0 for it.
  if (it == state_->series.end()) it = state_->series.emplace(std::string(id), Series{}).first;
  Series& s = it->second;

  if (!items.empty()) {
    // Same outcome as inserting the items one by one (a later sample of an
    // instant replaces an earlier one), but a batch costs one pass over the
    // affected tail of the series rather than one shift per item.
    std::stable_sort(items.begin(), items.end(), [](const HisItem& a, const HisItem& b) {
      return before(a.ts, b.ts);
    });
    // Of each run of one instant keep the last given.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept > 0 && items[kept - 1].ts.same_instant(items[i].ts)) {
        items[kept - 1] = std::move(items[i]);
      } else {
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
      }
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());

    // Only the part of the series from the first new instant onward is rebuilt; earlier samples
    // stay in place.
    auto pos = std::lower_bound(s.begin(), s.end(), items.front().ts,
                                [](const HisItem& e, const OffsetDateTime& t) {
                                  return before(e.ts, t);
                                });
    Series tail(std::make_move_iterator(pos), std::make_move_iterator(s.end()));
    s.erase(pos, s.end());
    std::size_t i = 0;
    std::size_t j = 0;
    // Merges two sorted runs. With a series [t1,t3,t5] and items [t3',t4], the tail [t3,t5] merges
    // to [t1,t3',t4,t5].
    while (i < tail.size() && j < items.size()) {
      auto c = tail[i].ts.instant_cmp(items[j].ts);
      if (c < 0) {
        s.push_back(std::move(tail[i++]));
      } else {
        if (c == 0) ++i;  // replaced whole by the new sample
        s.push_back(std::move(items[j++]));
      }
    }
    for (; i < tail.size(); ++i) s.push_back(std::move(tail[i]));
    for (; j < items.size(); ++j) s.push_back(std::move(items[j]));
  }

  // Past kMaxItems the oldest samples are dropped, keeping the newest kMaxItems.
  if (s.size() > kMaxItems) {
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() - kMaxItems));
  }
}

// Both bounds are inclusive and either may be absent. Samples are copied out under the shared
// lock, and an unknown id gives an empty result.
std::vector<HisItem> HisStore::read(std::string_view id, std::optional<OffsetDateTime> start,
                                    std::optional<OffsetDateTime> end) const {
  std::vector<HisItem> out;
  std::shared_lock lock(state_->lock);
  auto it = state_->series.find(id);
  if (it == state_->series.end()) return out;
  for (const auto& item : it->second) {
    if (start && before(item.ts, *start)) continue;
    if (end && before(*end, item.ts)) continue;
    out.push_back(item);
  }
  return out;
}

std::size_t HisStore::len(std::string_view id) const {
  std::shared_lock lock(state_->lock);
  auto it = state_->series.find(id);
  return it == state_->series.end() ? 0 : it->second.size();
}

}  // namespace zelvane::his_store
