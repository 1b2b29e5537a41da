// One definition of the defs ontology (a tag, an entity type, a choice, a
// library record) and its classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace quillet::ontology::def {

// The classification of a def, derived from its direct supertypes.
enum class DefKind : uint8_t { Marker, Val, Entity, Feature, Conjunct, Choice, Lib };

// "Marker", "Val", ... "Lib".
std::string_view def_kind_name(DefKind k);

struct Def {
  std::string symbol;                 // "ahu", "hot-water", "lib:phIoT"
  std::string lib;                    // owning library without "lib:"; may be empty
  std::vector<std::string> is_;       // direct supertypes, as written
  std::vector<std::string> tag_on;    // entity types the tag applies to, as written
  std::optional<std::string> of;      // target of a ref or choice
  bool mandatory = false;             // the record carries the `mandatory` marker
  std::string doc;                    // empty when absent
  data::HDict tags;                   // the whole record as read

  // By the first rule that holds over `is_` (never up the taxonomy): "lib",
  // "choice", "entity", "scalar" or "val", "feature"; then a symbol with "-"
  // is a conjunct; everything else a marker.
  DefKind kind() const;

  friend bool operator==(const Def&, const Def&) = default;
};

}  // namespace quillet::ontology::def

namespace quillet::ontology {
using def::Def;
using def::DefKind;
}  // namespace quillet::ontology
