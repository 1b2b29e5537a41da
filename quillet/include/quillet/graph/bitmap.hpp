// The tag bitmap index: for every tag name, the compressed bitmap of the
// entity numbers that carry the tag.
//
// The index does not know which numbers are in use: results of `negate` may
// hold numbers that belong to no entity, and the owner skips them.  It has
// no lock; its owner serialises changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "quillet/util/compat_roaring.hpp"
#include "quillet/util/text_hash.hpp"

namespace quillet::graph {

// The number that an entity graph gives each entity while it is present.
using EntityIndex = uint32_t;

using util::TextHash;
// Text-keyed maps of the graph's indexes: open addressing, so a probe costs
// one hash and (nearly always) one key comparison, and an insert no node
// allocation.  Elements move when the table grows: hold no pointer into one
// across a change.
template <class V>
using TextMap = boost::unordered_flat_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace quillet::graph

namespace quillet::graph::bitmap {

using Bitmap = util::RoaringBitmap;

class TagBitmapIndex {
 public:
  // Tag name to the bitmap of the entity numbers carrying it.  A name once
  // entered stays, possibly with an empty bitmap.
  TextMap<Bitmap> bitmaps;

  TagBitmapIndex() = default;

  // Sets `n` in the bitmap of each name (creating missing bitmaps).
  void add(uint32_t n, std::span<const std::string_view> names);
  void add(uint32_t n, std::initializer_list<std::string_view> names) {
    add(n, std::span<const std::string_view>(names.begin(), names.size()));
  }
  // Clears `n` in the bitmap of each name that is present (after filing
  // any numbers that wait, see `add_deferred`).
  void remove(uint32_t n, std::span<const std::string_view> names);
  void remove(uint32_t n, std::initializer_list<std::string_view> names) {
    remove(n, std::span<const std::string_view>(names.begin(), names.size()));
  }

  // The bitmap of a tag, or nullptr when the tag was never entered.
  const Bitmap* get(std::string_view name) const;

  // Bulk filing: like `add`, but the number waits in a plain list per tag
  // until `flush`, which adds each list to its bitmap in one call.  Tags in
  // the same place as in the previous entity are found without hashing.
  // Readers (`get`, `bitmaps`) see waiting numbers only after `flush`.
  void add_deferred(uint32_t n, std::span<const std::string_view> names);
  void flush();
  bool has_pending() const { return !pending_.empty(); }

  // Every number in [0, bound) that is not in `b`.
  static Bitmap negate(const Bitmap& b, uint64_t bound);
  // A copy of the first, intersected in place with each following one in
  // order; the empty bitmap for an empty list.
  static Bitmap intersect(std::span<const Bitmap* const> bitmaps);
  static Bitmap intersect(std::initializer_list<const Bitmap*> bitmaps) {
    return intersect(std::span<const Bitmap* const>(bitmaps.begin(), bitmaps.size()));
  }
  // The numbers in ascending order.
  static std::vector<size_t> iter_set_bits(const Bitmap& b);

 private:
  struct Pending {
    std::string name;
    std::vector<uint32_t> nums;
  };
  std::vector<Pending> pending_;
  TextMap<uint32_t> pending_at_;  // name to its place in pending_
  // The tags of the previous deferred add by position: (name, place).
  std::vector<std::pair<std::string, uint32_t>> shape_;
};

}  // namespace quillet::graph::bitmap

namespace quillet::graph {
using bitmap::Bitmap;
using bitmap::TagBitmapIndex;
}  // namespace quillet::graph
