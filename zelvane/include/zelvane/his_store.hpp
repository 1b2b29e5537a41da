// The in-memory history store: per point id a series of samples (a date-time
// with a fixed offset and any value), in ascending order of instant, one
// sample per instant, at most 1,000,000 per point.  Nothing is written to
// disk.
//
// One reader-writer lock guards the whole map: reads and counts share it, a
// write holds it alone for its whole batch, so a read sees all or none of
// one write.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace zelvane::his_store {

using quillet::kinds::Kind;
using quillet::kinds::OffsetDateTime;

// One sample.  Samples are ordered and matched by the instant of `ts`; the
// offset is kept as written but takes no part in the comparison.
struct HisItem {
  OffsetDateTime ts;
  Kind val;
};

class HisStore {
 public:
  static constexpr std::size_t kMaxItems = 1000000;

  // An empty store.
  HisStore();
  ~HisStore();
  // A moved-from store may only be destroyed or assigned to.
  HisStore(HisStore&&) noexcept;
  HisStore& operator=(HisStore&&) noexcept;
  HisStore(const HisStore&) = delete;
  HisStore& operator=(const HisStore&) = delete;

  // Inserts the items in the given order; a sample of an instant already
  // held replaces it whole (the later one wins, within a call as across
  // calls).  Afterwards the oldest samples beyond 1,000,000 are dropped.
  // The id's series is created even when `items` is empty.
  void write(std::string_view id, std::vector<HisItem> items) const;
  // Copies of the samples whose instant lies within [start, end] (a missing
  // bound does not restrict), in ascending order; empty for an unknown id.
  std::vector<HisItem> read(std::string_view id, std::optional<OffsetDateTime> start,
                            std::optional<OffsetDateTime> end) const;
  // The number of samples of the id, 0 for an unknown id.
  std::size_t len(std::string_view id) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelvane::his_store
