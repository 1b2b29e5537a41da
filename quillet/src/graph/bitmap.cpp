/*
 * Keeps one bitmap of entity numbers per tag name, with two ways to fill them. add files a number
 * into each named bitmap at once. add_deferred collects numbers per name in pending lists, and
 * flush hands each list to its bitmap in one addMany call. remove flushes first, so no pending
 * number can be filed after its removal. The static helpers build bounded complements,
 * intersections and the list of set bits.
 */
#include "quillet/graph/bitmap.hpp"

namespace quillet::graph::bitmap {

void TagBitmapIndex::add(uint32_t n, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto it = bitmaps.find(name);
    if (it == bitmaps.end()) it = bitmaps.emplace(std::string(name), Bitmap()).first;
    it->second.add(n);
  }
}

void TagBitmapIndex::add_deferred(uint32_t n, std::span<const std::string_view> names) {
  for (size_t j = 0; j < names.size(); ++j) {
    const std::string_view name = names[j];
    uint32_t at;
    // shape_ remembers, for each position j, the name last seen there and its pending slot.
    // Entities that list their tags in the same order find the slot without a hash look-up. For
    // example, a second entity with tags id, site hits shape_[0] and shape_[1] directly.
    if (j < shape_.size() && shape_[j].first == name) {
      at = shape_[j].second;
    } else {
      auto it = pending_at_.find(name);
      if (it == pending_at_.end()) {
        at = static_cast<uint32_t>(pending_.size());
        pending_.push_back(Pending{std::string(name), {}});
        pending_at_.emplace(std::string(name), at);
      } else {
        at = it->second;
      }
      // On a miss, position j is overwritten, so the next call with this layout hits.
      if (j >= shape_.size()) shape_.resize(j + 1);
      shape_[j].first.assign(name);
      shape_[j].second = at;
    }
    pending_[at].nums.push_back(n);
  }
}

void TagBitmapIndex::flush() {
  if (pending_.empty()) return;
  for (Pending& p : pending_) {
    auto it = bitmaps.find(std::string_view(p.name));
    // The name can be moved out because pending_ is cleared right after the loop and the
    // moved-from string is never read.
    if (it == bitmaps.end()) it = bitmaps.emplace(std::move(p.name), Bitmap()).first;
    it->second.addMany(p.nums.size(), p.nums.data());
  }
  pending_.clear();
  pending_at_.clear();
  shape_.clear();
}

void TagBitmapIndex::remove(uint32_t n, std::span<const std::string_view> names) {
  // Without this flush, a number still waiting in pending_ would be filed after its removal and
  // come back.
  flush();
  if (bitmaps.empty()) return;
  for (std::string_view name : names) {
    auto it = bitmaps.find(name);
    if (it != bitmaps.end()) it->second.remove(n);
  }
}

const Bitmap* TagBitmapIndex::get(std::string_view name) const {
  auto it = bitmaps.find(name);
  // Bitmaps are never erased here, so a tag whose bitmap emptied still yields a pointer to an
  // empty bitmap, not nullptr.
  return it == bitmaps.end() ? nullptr : &it->second;
}

Bitmap TagBitmapIndex::negate(const Bitmap& b, uint64_t bound) {
  Bitmap out;
  if (bound == 0) return out;
  // Numbers are uint32_t, so the range stops at 2^32. For example, bound 5 gives {0..4} minus b.
  if (bound > (uint64_t{1} << 32)) bound = uint64_t{1} << 32;
  out.addRange(0, bound);
  out -= b;
  return out;
}

Bitmap TagBitmapIndex::intersect(std::span<const Bitmap* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap();
  // Copies the first bitmap and ANDs the rest into it; an empty span gives an empty bitmap.
  Bitmap out(*bitmaps.front());
  for (size_t i = 1; i < bitmaps.size(); ++i) out &= *bitmaps[i];
  return out;
}

std::vector<size_t> TagBitmapIndex::iter_set_bits(const Bitmap& b) {
  std::vector<size_t> out;
  out.reserve(static_cast<size_t>(b.cardinality()));
  // Roaring iteration yields the numbers in ascending order.
  for (auto it = b.begin(); it != b.end(); ++it) out.push_back(static_cast<size_t>(*it));
  return out;
}

}  // namespace quillet::graph::bitmap
