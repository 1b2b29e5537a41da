#include "quillet/graph/bitmap.hpp"

namespace quillet::graph::bitmap {

void TagBitmapIndex::add(uint32_t n, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto it = bitmaps.find(name);
    if (it == bitmaps.end()) it = bitmaps.emplace(std::string(name), Bitmap()).first;
    it->second.add(n);
  }
}

void TagBitmapIndex::remove(uint32_t n, std::span<const std::string_view> names) {
  if (bitmaps.empty()) return;
  for (std::string_view name : names) {
    auto it = bitmaps.find(name);
    if (it != bitmaps.end()) it->second.remove(n);
  }
}

const Bitmap* TagBitmapIndex::get(std::string_view name) const {
  auto it = bitmaps.find(name);
  return it == bitmaps.end() ? nullptr : &it->second;
}

Bitmap TagBitmapIndex::negate(const Bitmap& b, uint64_t bound) {
  Bitmap out;
  if (bound == 0) return out;
  if (bound > (uint64_t{1} << 32)) bound = uint64_t{1} << 32;
  out.addRange(0, bound);
  out -= b;
  return out;
}

Bitmap TagBitmapIndex::intersect(std::span<const Bitmap* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap();
  Bitmap out(*bitmaps.front());
  for (size_t i = 1; i < bitmaps.size(); ++i) out &= *bitmaps[i];
  return out;
}

std::vector<size_t> TagBitmapIndex::iter_set_bits(const Bitmap& b) {
  std::vector<size_t> out;
  out.reserve(static_cast<size_t>(b.cardinality()));
  for (auto it = b.begin(); it != b.end(); ++it) out.push_back(static_cast<size_t>(*it));
  return out;
}

}  // namespace quillet::graph::bitmap
