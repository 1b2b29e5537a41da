/*
 * Keeps a bounded, version-ordered list of graph diffs. push stamps each diff and appends it; past
 * capacity it drops the oldest and raises floor_ to that record's version. changes_since returns
 * every record after a version, or a gap error when the records after it may have been dropped.
 */
#include "quillet/graph/changelog.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace quillet::graph::changelog {

const char* diff_op_name(DiffOp op) {
  switch (op) {
    case DiffOp::Add: return "Add";
    case DiffOp::Update: return "Update";
    case DiffOp::Remove: return "Remove";
  }
  return "Add";
}

std::string ChangelogGap::to_string() const {
  return fmt::format("changelog gap: requested version {}, floor is {}", requested, floor);
}

int64_t now_nanos() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock before the epoch gives 0.
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  const int64_t s = secs.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Saturates at the int64 maximum instead of overflowing.
  if (s > (kMax - nanos) / 1'000'000'000) return kMax;
  return s * 1'000'000'000 + nanos;
}

void Changelog::push(GraphDiff record) {
  record.timestamp = now_nanos();
  records_.push_back(std::move(record));
  while (records_.size() > capacity_) {
    floor_ = records_.front().version;
    records_.pop_front();
  }
}

std::expected<std::vector<GraphDiff>, ChangelogGap> Changelog::changes_since(uint64_t since) const {
  // since equal to floor_ is served, because floor_ is the last dropped version. Capacity 2 with
  // versions 1, 2, 3 pushed gives floor 1: since 1 returns 2 and 3, since 0 is a gap.
  if (since < floor_) return std::unexpected(ChangelogGap{since, floor_});
  // The binary search relies on records being pushed in ascending version order.
  auto it = std::upper_bound(records_.begin(), records_.end(), since,
                             [](uint64_t v, const GraphDiff& d) { return v < d.version; });
  return std::vector<GraphDiff>(it, records_.end());
}

void Changelog::reset(uint64_t floor) {
  records_.clear();
  floor_ = floor;
}

}  // namespace quillet::graph::changelog
