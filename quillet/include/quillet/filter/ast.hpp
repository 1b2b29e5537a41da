// The parsed form of a Haystack filter.
//
// `FilterNode` is a tagged union of six variants in a fixed order (Has,
// Missing, Cmp, And, Or, SpecMatch).  The children of And/Or are shared and
// never changed once built: copying a node copies its own fields and shares
// its subtrees, so combining filters step by step costs one node per step
// however large the operands.  Chains of "and"/"or" build trees as deep as
// the chain is long, so comparing, printing and destroying a tree are all
// done without recursion.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace quillet::filter::ast {

using kinds::Kind;

// An ordered list of tag names; several segments mean "follow the Ref of
// each segment but the last, then read the last" (written a->b->c).
struct Path {
  std::vector<std::string> segments;

  Path() = default;
  explicit Path(std::vector<std::string> segs) : segments(std::move(segs)) {}

  // A path of one segment (copied, never split).
  static Path single(std::string_view name) {
    Path p;
    p.segments.emplace_back(name);
    return p;
  }
  // The first segment; the empty text for a path without segments.
  std::string_view first() const {
    return segments.empty() ? std::string_view() : std::string_view(segments.front());
  }
  size_t size() const { return segments.size(); }
  bool empty() const { return segments.empty(); }

  friend bool operator==(const Path&, const Path&) = default;
};

// Comparison operators, in this order: == != < <= > >=.
enum class CmpOp : uint8_t { Eq = 0, Ne, Lt, Le, Gt, Ge };

// "Eq", "Ne", "Lt", "Le", "Gt", "Ge".
std::string_view cmp_op_name(CmpOp op);
// "==", "!=", "<", "<=", ">", ">=".
std::string_view cmp_op_symbol(CmpOp op);

class FilterNode;
// Shared between the trees built from it; a node reached through a NodePtr
// is never changed.
using NodePtr = std::shared_ptr<FilterNode>;

struct Has {
  Path path;
};
struct Missing {
  Path path;
};
struct Cmp {
  Path path;
  CmpOp op = CmpOp::Eq;
  Kind val;
};
// Both children are always present in a tree built by the parser or by
// FilterNode::and_ / or_.
struct And {
  NodePtr left;
  NodePtr right;
};
struct Or {
  NodePtr left;
  NodePtr right;
};
// A spec term as written, for example "ph::Ahu".
struct SpecMatch {
  std::string name;
};

using FilterVariant = std::variant<Has, Missing, Cmp, And, Or, SpecMatch>;

class FilterNode : public FilterVariant {
 public:
  FilterNode(Has v) : FilterVariant(std::move(v)) {}              // NOLINT
  FilterNode(Missing v) : FilterVariant(std::move(v)) {}          // NOLINT
  FilterNode(Cmp v) : FilterVariant(std::move(v)) {}              // NOLINT
  FilterNode(And v) : FilterVariant(std::move(v)) {}              // NOLINT
  FilterNode(Or v) : FilterVariant(std::move(v)) {}               // NOLINT
  FilterNode(SpecMatch v) : FilterVariant(std::move(v)) {}        // NOLINT

  static FilterNode has(Path p) { return FilterNode(Has{std::move(p)}); }
  static FilterNode missing(Path p) { return FilterNode(Missing{std::move(p)}); }
  static FilterNode cmp(Path p, CmpOp op, Kind val) {
    return FilterNode(Cmp{std::move(p), op, std::move(val)});
  }
  static FilterNode and_(FilterNode l, FilterNode r);
  static FilterNode or_(FilterNode l, FilterNode r);
  static FilterNode spec_match(std::string name) { return FilterNode(SpecMatch{std::move(name)}); }

  // Copies this node's fields and shares its children.
  FilterNode(const FilterNode& o);
  FilterNode& operator=(const FilterNode& o);
  FilterNode(FilterNode&& o) noexcept = default;
  FilterNode& operator=(FilterNode&& o) noexcept;
  // Releases the children iteratively.
  ~FilterNode();

  const FilterVariant& variant() const noexcept { return *this; }
  FilterVariant& variant() noexcept { return *this; }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(variant()); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&variant()); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&variant()); }

  // Structural equality (iterative).  Values compare by Kind equality, so a
  // Cmp holding a NaN number is unequal to its own copy.
  friend bool operator==(const FilterNode& a, const FilterNode& b);
};

// Single-line debug texts:
//   Path(["equip", "siteRef"])   Eq   Has(Path(["site"]))
//   Cmp { path: Path(["curVal"]), op: Gt, val: Number(Number { val: 5.0, unit: None }) }
//   And(left, right)   Or(left, right)   SpecMatch("ph::Site")
void debug_to(std::string& out, const Path& p);
void debug_to(std::string& out, const FilterNode& n);
std::string debug(const Path& p);
std::string debug(CmpOp op);
std::string debug(const FilterNode& n);

// The failure of parse_filter: a message and a byte offset into the text.
struct FilterError {
  std::string message;
  size_t position = 0;

  // "filter parse error at position {}: {}"
  std::string to_string() const;
  friend bool operator==(const FilterError&, const FilterError&) = default;
};

}  // namespace quillet::filter::ast

namespace quillet::filter {
using ast::CmpOp;
using ast::FilterError;
using ast::FilterNode;
using ast::Path;
}  // namespace quillet::filter
