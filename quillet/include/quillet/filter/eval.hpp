// Evaluation of a parsed filter against one entity.
//
// Pure reads over borrowed data: no state, no locks, and no allocation apart
// from the lower-cased type name of a SpecMatch (and an explicit stack for
// trees deeper than a few dozen levels; evaluation never recurses).
#pragma once

#include <span>
#include <string>
#include <type_traits>

#include "quillet/filter/ast.hpp"
#include "quillet/ontology/namespace.hpp"

namespace quillet::filter::eval {

using ast::FilterNode;
using data::HDict;
using kinds::HRef;
using kinds::Kind;

// The filter resolver: a borrowed, non-owning callback from a Ref to the dict
// of the entity that it names (or nullptr).  A default-constructed resolver is
// "no resolver": then paths of several segments never resolve.  It binds to
// any callable `const HDict*(const HRef&)`; the callable must outlive every
// use of the resolver (pass lambdas directly in the call, do not store).
// It may be called from several threads at once.
class FilterResolver {
 public:
  FilterResolver() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FilterResolver> &&
             std::is_invocable_r_v<const HDict*, const F&, const HRef&>)
  FilterResolver(const F& f)  // NOLINT: implicit by design
      : obj_(static_cast<const void*>(&f)), call_(&invoke<F>) {}

  explicit operator bool() const { return call_ != nullptr; }
  const HDict* operator()(const HRef& r) const { return call_(obj_, r); }

 private:
  template <class F>
  static const HDict* invoke(const void* obj, const HRef& r) {
    return (*static_cast<const F*>(obj))(r);
  }
  const void* obj_ = nullptr;
  const HDict* (*call_)(const void*, const HRef&) = nullptr;
};

// The value at the end of the path, borrowed from the entity (or from a dict
// that the resolver gave), or nullptr.  One segment: the entity's own tag.
// Several segments need a resolver; no segments never resolve.
const Kind* resolve_path(std::span<const std::string> segments, const HDict& entity,
                         FilterResolver resolver = {});

// Whether the entity matches.  `ns` (may be null) is used only by SpecMatch,
// which is false without one.
bool matches_with_ns(const FilterNode& node, const HDict& entity, FilterResolver resolver,
                     const ontology::DefNamespace* ns);

// matches_with_ns without a namespace.
bool matches(const FilterNode& node, const HDict& entity, FilterResolver resolver = {});

// The comparison of a resolved value (left) with a literal (right) by `op`:
// Eq/Ne by Kind equality; order only within Number (same unit, no NaN), Str
// (bytes), Date, Time and DateTime (the UTC instant).
bool compare_values(const Kind& left, ast::CmpOp op, const Kind& right);

// The name that a SpecMatch asks `fits` for: the text after the last "::",
// lower-cased with full Unicode lower-casing ("ph::AhuEquip" -> "ahuequip").
std::string spec_match_type_name(std::string_view spec);

}  // namespace quillet::filter::eval

namespace quillet::filter {
using eval::FilterResolver;
using eval::matches;
using eval::matches_with_ns;
using eval::resolve_path;
}  // namespace quillet::filter
