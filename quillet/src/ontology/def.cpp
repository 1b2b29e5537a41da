/*
 * Renders ontology errors as text and classifies a def by the tags in its `is_` list. The tags are
 * tried in a fixed priority order, and the symbol shape is the last resort.
 */
#include "quillet/ontology/def.hpp"

#include <algorithm>

#include "quillet/ontology/error.hpp"

namespace quillet::ontology {

std::string OntologyError::to_string() const {
  switch (type) {
    case Type::Codec: return "codec error: " + codec.to_string();
    case Type::InvalidDef: return "invalid def: " + message;
    case Type::Load: return "load error: " + message;
  }
  return "load error: " + message;
}

namespace def {

std::string_view def_kind_name(DefKind k) {
  switch (k) {
    case DefKind::Marker: return "Marker";
    case DefKind::Val: return "Val";
    case DefKind::Entity: return "Entity";
    case DefKind::Feature: return "Feature";
    case DefKind::Conjunct: return "Conjunct";
    case DefKind::Choice: return "Choice";
    case DefKind::Lib: return "Lib";
  }
  return "Marker";
}

// The order sets priority: "lib" beats "choice", which beats "entity", then "scalar"/"val", then
// "feature". A dashed symbol counts as a Conjunct only when none of those tags appear. Anything
// else is a Marker.
DefKind Def::kind() const {
  auto has = [this](std::string_view s) {
    return std::find(is_.begin(), is_.end(), s) != is_.end();
  };
  if (has("lib")) return DefKind::Lib;
  if (has("choice")) return DefKind::Choice;
  if (has("entity")) return DefKind::Entity;
  if (has("scalar") || has("val")) return DefKind::Val;
  if (has("feature")) return DefKind::Feature;
  if (symbol.find('-') != std::string::npos) return DefKind::Conjunct;
  return DefKind::Marker;
}

}  // namespace def
}  // namespace quillet::ontology
