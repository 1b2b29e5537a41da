// Results of fit checks and entity validation.
#pragma once

#include <optional>
#include <string>

namespace quillet::ontology::validation {

// Why an entity does not fit a type.  The one form is MissingMarker.
struct FitIssue {
  enum class Type { MissingMarker };
  Type type = Type::MissingMarker;
  std::string tag;   // the mandatory tag the entity lacks
  std::string spec;  // the type name asked for, unchanged

  static FitIssue missing_marker(std::string tag, std::string spec) {
    return FitIssue{Type::MissingMarker, std::move(tag), std::move(spec)};
  }

  // "missing mandatory marker '{}' for spec '{}'".
  std::string to_string() const;

  friend bool operator==(const FitIssue&, const FitIssue&) = default;
};

// One finding about one entity.
struct ValidationIssue {
  std::string issue_type;                // "missing_marker", "dangling_ref"
  std::string detail;                    // the message
  std::optional<std::string> entity_id;  // id text of the entity's Ref `id`

  // "[{}] {}: {}" with "?" for a missing id.
  std::string to_string() const;

  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

}  // namespace quillet::ontology::validation

namespace quillet::ontology {
using validation::FitIssue;
using validation::ValidationIssue;
}  // namespace quillet::ontology
