// The resolved form of a Xeto type: `Spec` (one top-level spec of a library)
// and `Slot` (one slot of a spec).  Plain owned data, copied deeply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace quillet::xeto {

// Meta tags of a spec or slot: name -> value (Marker, Str, Number, List or
// Dict).  Iteration order is the dict's own (by name).
using Meta = data::HDict;

namespace ast {
struct SpecDef;
struct SlotDef;
}  // namespace ast

namespace spec {

struct Slot {
  std::string name;
  // The slot's type (qualified by the loader for a top-level slot when it
  // resolves); absent for marker and query slots.
  std::optional<std::string> type_ref;
  bool is_marker = false;  // written without a type
  bool is_query = false;   // written with the type Query
  Meta meta;               // `maybe` when written with "?"; `of`, `via`, `inverse` of a query
  std::vector<Slot> children;
  std::optional<kinds::Kind> default_val;  // a Str or a Number

  // Whether the slot is optional (its meta has `maybe`, whatever its value).
  bool is_maybe() const { return meta.has("maybe"); }

  friend bool operator==(const Slot&, const Slot&) = default;
};

struct Spec {
  std::string qname;  // "{lib}::{name}"
  std::string name;   // as written in the source
  std::string lib;
  // Qualified when the loader resolved it, otherwise as written; absent when
  // the source gives no type.
  std::optional<std::string> base;
  std::string doc;
  bool is_abstract = false;  // the meta has `abstract`
  std::vector<Slot> slots;
  Meta meta;  // as parsed (`abstract` stays among them)

  // Names of this type's own marker slots, in slot order (borrowed).
  std::vector<std::string_view> markers() const;
  // `markers` less the optional ones.
  std::vector<std::string_view> mandatory_markers() const;

  friend bool operator==(const Spec&, const Spec&) = default;
};

// A parsed slot as a `Slot` (children converted the same way).
Slot slot_from_def(const ast::SlotDef& d);
// A parsed spec as a `Spec` of library `lib`; the base stays unresolved.
Spec spec_from_def(const ast::SpecDef& d, std::string_view lib);
// Same, taking the parsed parts over.
Slot slot_from_def(ast::SlotDef&& d);
Spec spec_from_def(ast::SpecDef&& d, std::string_view lib);

}  // namespace spec
}  // namespace quillet::xeto
