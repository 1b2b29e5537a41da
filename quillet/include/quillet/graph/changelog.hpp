// The change records of an entity graph and the bounded log that keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace quillet::graph::changelog {

using data::HDict;

// Which mutation made a record.  The numbers are visible to Python.
enum class DiffOp : uint8_t { Add = 0, Update = 1, Remove = 2 };

// "Add", "Update", "Remove".
const char* diff_op_name(DiffOp op);

// One change record.
struct GraphDiff {
  uint64_t version = 0;   // the graph's version right after the change
  int64_t timestamp = 0;  // nanoseconds since the Unix epoch
  DiffOp op = DiffOp::Add;
  std::string ref_val;                 // the entity's id text
  std::optional<HDict> old;            // Remove: the entity as it was
  std::optional<HDict> new_;           // Add: the entity as added
  std::optional<HDict> changed_tags;   // Update: the change dict's tags
  std::optional<HDict> previous_tags;  // Update: prior values of those tags

  friend bool operator==(const GraphDiff&, const GraphDiff&) = default;
};

// A change-log query below the log's floor.
struct ChangelogGap {
  uint64_t requested = 0;
  uint64_t floor = 0;

  // "changelog gap: requested version {}, floor is {}"
  std::string to_string() const;
  friend bool operator==(const ChangelogGap&, const ChangelogGap&) = default;
};

// Nanoseconds since the epoch from the system clock, capped at INT64_MAX;
// 0 before the epoch.
int64_t now_nanos();

// The bounded log, oldest record at the front.
class Changelog {
 public:
  static constexpr size_t kDefaultCapacity = 50000;

  explicit Changelog(size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Stamps the record's time, appends it and evicts from the front while
  // more than `capacity` records are held (the floor follows the evicted).
  void push(GraphDiff record);
  // Copies of the records with a version above `since`, oldest first.
  std::expected<std::vector<GraphDiff>, ChangelogGap> changes_since(uint64_t since) const;

  // Empties the log and sets the floor (used when a version is set from
  // outside, by a snapshot load).
  void reset(uint64_t floor);

  size_t capacity() const { return capacity_; }
  uint64_t floor() const { return floor_; }
  size_t len() const { return records_.size(); }
  const std::deque<GraphDiff>& records() const { return records_; }

 private:
  std::deque<GraphDiff> records_;
  size_t capacity_;
  uint64_t floor_ = 0;
};

}  // namespace quillet::graph::changelog

namespace quillet::graph {
using changelog::ChangelogGap;
using changelog::DiffOp;
using changelog::GraphDiff;
}  // namespace quillet::graph
