/*
 * Formats fit and validation issues as text, then checks entities against the mandatory markers
 * the taxonomy derives for a type. All three checks read their need set through mandatory_ref's
 * per-thread cache.
 */
#include "quillet/ontology/validation.hpp"

#include <fmt/core.h>

namespace quillet::ontology::validation {

std::string FitIssue::to_string() const {
  return fmt::format("missing mandatory marker '{}' for spec '{}'", tag, spec);
}

std::string ValidationIssue::to_string() const {
  // An issue without an entity id prints "?" in its place.
  return fmt::format("[{}] {}: {}", issue_type, entity_id ? std::string_view(*entity_id) : "?",
                     detail);
}

}  // namespace quillet::ontology::validation

// ---------------------------------------------------------------------------
// Fit checks and entity validation of the def namespace.

#include "quillet/ontology/namespace.hpp"

namespace quillet::ontology::namespace_ {

bool DefNamespace::fits(const data::HDict& entity, std::string_view type_name) const {
  const TagSet& need = taxonomy.mandatory_ref(type_name, mandatory_set);
  // An empty need set accepts any entity, even an empty one.
  if (need.empty()) return true;
  if (entity.empty()) return false;
  for (const auto& tag : need)
    if (!entity.has(tag)) return false;
  return true;
}

std::vector<FitIssue> DefNamespace::fits_explain(const data::HDict& entity,
                                                 std::string_view type_name) const {
  const TagSet& need = taxonomy.mandatory_ref(type_name, mandatory_set);
  std::vector<FitIssue> out;
  // Unlike fits, this reports every missing marker, one issue each.
  for (const auto& tag : need)
    if (!entity.has(tag)) out.push_back(FitIssue::missing_marker(tag, std::string(type_name)));
  return out;
}

std::vector<ValidationIssue> DefNamespace::validate_entity(const data::HDict& entity) const {
  std::vector<ValidationIssue> out;
  const kinds::HRef* id = entity.id();
  for (const auto& [name, val] : entity) {
    // Each marker tag naming a def is a type the entity claims, so a marker needed by two claimed
    // types is reported twice.
    if (!val.is<kinds::Marker>() || !contains(name)) continue;
    const TagSet& need = taxonomy.mandatory_ref(name, mandatory_set);
    for (const auto& m : need) {
      if (entity.has(m)) continue;
      out.push_back(ValidationIssue{
          "missing_marker",
          fmt::format("Entity claims '{}' but is missing mandatory marker '{}'", name, m),
          id ? std::optional<std::string>(id->val) : std::nullopt});
    }
  }
  return out;
}

}  // namespace quillet::ontology::namespace_
