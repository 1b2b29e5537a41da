// The units database and conversion between units of one quantity.
//
// The database is read from the unit text carried in the library on first
// use (once per process, thread-safe) and never changes afterwards.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillet/util/text_hash.hpp"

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

  static UnitError unknown_unit(std::string text) {
    return UnitError{Type::UnknownUnit, std::move(text), {}};
  }
  static UnitError incompatible(std::string from, std::string to) {
    return UnitError{Type::Incompatible, std::move(from), std::move(to)};
  }
  // "unknown unit: {}" / "incompatible units: {} and {}"
  std::string to_string() const;
  friend bool operator==(const UnitError&, const UnitError&) = default;
};

struct Resolved {
  const Unit* unit;
  double factor;
  double offset;
};

// One row of the conversion table: value * factor + offset is the value in
// the base unit of the unit's quantity.
struct ConversionRow {
  std::string_view name;
  double factor;
  double offset;
};

// One row of the base-unit table.
struct BaseUnitRow {
  std::string_view quantity;
  std::string_view unit;
};

// The unit whose name, else one of whose symbols, is exactly `text`.
const Unit* unit_for(std::string_view text);
// The unit with its conversion row; UnknownUnit (with `text`) when the text
// names no unit or the unit has no conversion row.
std::expected<Resolved, UnitError> resolve(std::string_view text);
// (val * from.factor + from.offset - to.offset) / to.factor.
std::expected<double, UnitError> convert(double val, std::string_view from, std::string_view to);
// Both texts resolve and their quantities are equal.
bool compatible(std::string_view a, std::string_view b);
// The unit's quantity when that quantity has a base unit.
std::optional<std::string> quantity(std::string_view unit);
// The base unit's name of a quantity.
std::optional<std::string> base_unit(std::string_view quantity);

// The fixed tables (91 and 15 rows).
std::span<const ConversionRow> conversion_factors();
std::span<const BaseUnitRow> base_units();

// The whole database (for listing and tests).
using UnitMap = util::TextMap<const Unit*>;

struct UnitsDb {
  UnitsDb() = default;
  UnitsDb(const UnitsDb&) = delete;  // the maps point into `units`
  UnitsDb& operator=(const UnitsDb&) = delete;
  UnitsDb(UnitsDb&&) noexcept = default;
  UnitsDb& operator=(UnitsDb&&) noexcept = default;

  std::vector<Unit> units;  // every unit line, in text order
  UnitMap by_name;          // later lines replace earlier ones under one key
  UnitMap by_symbol;
};
const UnitsDb& units_db();
// The number of unit lines in the database.
size_t unit_count();

// Builds a database from a unit text (the carried text is read this way).
UnitsDb parse_units(std::string_view text);

}  // namespace quillet::kinds::units
