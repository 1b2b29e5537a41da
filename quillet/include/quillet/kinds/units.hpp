// The units database and conversion between units of one quantity.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::kinds::units {

struct Unit {
  std::string name;
  std::vector<std::string> symbols;
  std::string quantity;
};

struct UnitError {
  enum class Type { UnknownUnit, Incompatible };
  Type type = Type::UnknownUnit;
  std::string a;  // the text as given (UnknownUnit) or the source name
  std::string b;  // the target name (Incompatible)
  // "unknown unit: {}" / "incompatible units: {} and {}"
  std::string to_string() const;
  friend bool operator==(const UnitError&, const UnitError&) = default;
};

struct Resolved {
  const Unit* unit;
  double factor;
  double offset;
};

// The unit whose name, else one of whose symbols, is exactly `text`.
const Unit* unit_for(std::string_view text);
std::expected<Resolved, UnitError> resolve(std::string_view text);
std::expected<double, UnitError> convert(double val, std::string_view from, std::string_view to);
bool compatible(std::string_view a, std::string_view b);
std::optional<std::string> quantity(std::string_view unit);
std::optional<std::string> base_unit(std::string_view quantity);

// The whole database (for listing and tests).
struct UnitsDb;
const UnitsDb& units_db();
size_t unit_count();

}  // namespace quillet::kinds::units
