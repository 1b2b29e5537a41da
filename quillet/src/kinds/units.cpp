// The units database: the carried unit text, the conversion factors and the
// base unit of each convertible quantity.

#include "quillet/kinds/units.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "quillet/embedded.hpp"

namespace quillet::kinds::units {

namespace {

// value * factor + offset gives the value in the quantity's base unit.
constexpr std::array<ConversionRow, 91> kConversionFactors{{
    // temperature
    {"fahrenheit", 0.5555555555555556, -17.77777777777778},
    {"celsius", 1.0, 0.0},
    {"kelvin", 1.0, -273.15},
    // length
    {"meter", 1.0, 0.0},
    {"kilometer", 1000.0, 0.0},
    {"centimeter", 0.01, 0.0},
    {"millimeter", 0.001, 0.0},
    {"foot", 0.3048, 0.0},
    {"inch", 0.0254, 0.0},
    {"mile", 1609.344, 0.0},
    {"yard", 0.9144, 0.0},
    // pressure
    {"pascal", 1.0, 0.0},
    {"kilopascal", 1000.0, 0.0},
    {"bar", 100000.0, 0.0},
    {"millibar", 100.0, 0.0},
    {"pounds_per_square_inch", 6894.757, 0.0},
    {"inches_of_water", 248.84, 0.0},
    {"inches_of_mercury", 3386.389, 0.0},
    {"atmosphere", 101325.0, 0.0},
    {"hectopascal", 100.0, 0.0},
    // energy
    {"joule", 1.0, 0.0},
    {"kilojoule", 1000.0, 0.0},
    {"megajoule", 1000000.0, 0.0},
    {"kilowatt_hour", 3600000.0, 0.0},
    {"watt_hour", 3600.0, 0.0},
    {"btu", 1055.06, 0.0},
    {"megabtu", 1055060000.0, 0.0},
    {"therm", 105506000.0, 0.0},
    {"tons_refrigeration_hour", 12661000.0, 0.0},
    {"kilobtu", 1055060.0, 0.0},
    // power
    {"watt", 1.0, 0.0},
    {"kilowatt", 1000.0, 0.0},
    {"megawatt", 1000000.0, 0.0},
    {"horsepower", 745.7, 0.0},
    {"btus_per_hour", 0.29307, 0.0},
    {"tons_refrigeration", 3516.85, 0.0},
    {"kilobtus_per_hour", 293.07, 0.0},
    // volume
    {"cubic_meter", 1.0, 0.0},
    {"liter", 0.001, 0.0},
    {"milliliter", 0.000001, 0.0},
    {"gallon", 0.003785, 0.0},
    {"quart", 0.000946353, 0.0},
    {"pint", 0.000473176, 0.0},
    {"fluid_ounce", 0.00002957, 0.0},
    {"cubic_foot", 0.028317, 0.0},
    {"imperial_gallon", 0.004546, 0.0},
    // volumetric flow
    {"cubic_meters_per_second", 1.0, 0.0},
    {"liters_per_second", 0.001, 0.0},
    {"liters_per_minute", 0.00001667, 0.0},
    {"cubic_feet_per_minute", 0.000472, 0.0},
    {"gallons_per_minute", 0.00006309, 0.0},
    {"cubic_meters_per_hour", 0.0002778, 0.0},
    {"liters_per_hour", 0.0000002778, 0.0},
    // area
    {"square_meter", 1.0, 0.0},
    {"square_foot", 0.0929, 0.0},
    {"square_kilometer", 1000000.0, 0.0},
    {"square_mile", 2590000.0, 0.0},
    {"acre", 4046.86, 0.0},
    {"square_centimeter", 0.0001, 0.0},
    {"square_inch", 0.0006452, 0.0},
    // mass
    {"kilogram", 1.0, 0.0},
    {"gram", 0.001, 0.0},
    {"milligram", 0.000001, 0.0},
    {"metric_ton", 1000.0, 0.0},
    {"pound", 0.4536, 0.0},
    {"ounce", 0.02835, 0.0},
    {"short_ton", 907.185, 0.0},
    // time
    {"second", 1.0, 0.0},
    {"millisecond", 0.001, 0.0},
    {"minute", 60.0, 0.0},
    {"hour", 3600.0, 0.0},
    {"day", 86400.0, 0.0},
    {"week", 604800.0, 0.0},
    {"julian_month", 2629800.0, 0.0},
    {"year", 31557600.0, 0.0},
    // electric current
    {"ampere", 1.0, 0.0},
    {"milliampere", 0.001, 0.0},
    // electric potential
    {"volt", 1.0, 0.0},
    {"millivolt", 0.001, 0.0},
    {"kilovolt", 1000.0, 0.0},
    {"megavolt", 1000000.0, 0.0},
    // frequency
    {"hertz", 1.0, 0.0},
    {"kilohertz", 1000.0, 0.0},
    {"megahertz", 1000000.0, 0.0},
    {"per_minute", 0.016666666666666666, 0.0},
    {"per_hour", 0.0002777777777777778, 0.0},
    {"per_second", 1.0, 0.0},
    // illuminance
    {"lux", 1.0, 0.0},
    {"footcandle", 10.764, 0.0},
    {"phot", 10000.0, 0.0},
    // luminous flux
    {"lumen", 1.0, 0.0},
}};

// Maps each quantity name to its base unit, the unit whose row has factor 1 and offset 0. Names
// are compared exactly with the quantity that `parse_units` reads from a "-- name --" header. That
// includes the spaces in "volumetric flow" and "electric current". A quantity missing here makes
// `quantity` report nothing for its units.
constexpr std::array<BaseUnitRow, 15> kBaseUnits{{
    {"temperature", "celsius"},
    {"length", "meter"},
    {"pressure", "pascal"},
    {"energy", "joule"},
    {"power", "watt"},
    {"volume", "cubic_meter"},
    {"volumetric flow", "cubic_meters_per_second"},
    {"area", "square_meter"},
    {"mass", "kilogram"},
    {"time", "second"},
    {"electric current", "ampere"},
    {"electric potential", "volt"},
    {"frequency", "hertz"},
    {"illuminance", "lux"},
    {"luminous flux", "lumen"},
}};

// Unicode White_Space, the set that trimming removes.
bool is_white_space(char32_t c) {
  // The cases list single code points, and the default branch covers the range U+2000 to U+200A.
  // U+00A0, for example, counts as space, but U+200B does not.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that starts at `pos` (forward) or ends at `end`
// (backward); malformed bytes count as non-space characters of length 1.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  // Decodes forward only, starting at `pos`, so the caller must supply the start of a character.
  // An invalid lead byte, or a sequence cut short by a missing continuation byte or by the end of
  // `s`, yields U+FFFD with `len` 1. U+FFFD is not white space, so trimming stops there. For
  // example, a lone 0xE2 at the end of `s` fails the first `cont` check.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Checks the bound before reading, so a truncated sequence at the end of `s` never reads past
  // it.
  auto cont = [&](size_t i) {
    return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  // No bound check here: `bits(i)` is only evaluated after `cont(i)` has succeeded.
  auto bits = [&](size_t i) { return static_cast<char32_t>(s[pos + i] & 0x3F); };
  if (b0 < 0x80) { len = 1; return b0; }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) { len = 2; return ((b0 & 0x1Fu) << 6) | bits(1); }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  len = 1;
  return 0xFFFD;
}

// Removes Unicode white space from both ends and returns a view into the same buffer. For example,
// the bytes C2 A0 followed by "kelvin " decode U+00A0 (2 bytes) at the front and a space at the
// back, leaving "kelvin". An all-space or empty input gives an empty view.
std::string_view trim(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    size_t len = 1;
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  // Trailing: step back to the start of the last character.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Walks back over at most three continuation bytes, the most a 4-byte sequence has, so `start`
    // lands on a lead byte. For "m" plus U+3000 (E3 80 80), it steps back two bytes to E3.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len = 1;
    const char32_t c = decode_at(s, start, len);
    // If the character decoded from `start` does not end exactly at the end of `s`, the tail is
    // malformed, and trimming stops without removing it.
    if (start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

// Pairs the parsed database with a table parallel to `db.units`. Entry i of `factors` belongs to
// unit i.
struct Tables {
  UnitsDb db;
  // The conversion row of each unit of `db.units` (by position), or null.
  std::vector<const ConversionRow*> factors;
};

const Tables& tables() {
  // Built once on first use, safely under concurrent first calls, and
  // intentionally never destroyed so that late users during exit still work.
  static const Tables* const t = [] {
    // Every unit name is compared with every conversion row. A unit with no row keeps null, and
    // `resolve` then reports it as unknown. If two rows shared a name, the later one would win.
    auto* built = new Tables{parse_units(embedded::units_txt()), {}};
    const auto& units = built->db.units;
    // Sized before the loop so that the indexes match `units` one to one.
    built->factors.assign(units.size(), nullptr);
    for (size_t i = 0; i < units.size(); ++i)
      for (const auto& row : kConversionFactors)
        if (row.name == units[i].name) built->factors[i] = &row;
    return built;
  }();
  return *t;
}

// Precondition: `unit` must point into `tables().db.units`, as pointers from `unit_for` do. Its
// offset from `data()` is the index into `factors`.
const ConversionRow* factor_row(const Unit* unit) {
  const Tables& t = tables();
  return t.factors[static_cast<size_t>(unit - t.db.units.data())];
}

// Linear scan of the 15 rows. An unknown quantity returns null.
const BaseUnitRow* base_row(std::string_view quantity) {
  for (const auto& row : kBaseUnits)
    if (row.quantity == quantity) return &row;
  return nullptr;
}

}  // namespace

std::string UnitError::to_string() const {
  switch (type) {
    case Type::UnknownUnit:
      return fmt::format("unknown unit: {}", a);
    case Type::Incompatible:
      return fmt::format("incompatible units: {} and {}", a, b);
  }
  return {};
}

// Reads one unit per line as "name, symbol, symbol, ...", with each part trimmed. A "-- quantity
// --" line sets the quantity for the lines that follow it. Blank lines and lines starting with
// "//" are skipped after trimming. Units before any header get an empty quantity. For example, "--
// length --" followed by "meter, m" gives the unit "meter" of "length" with symbols {"m"}.
UnitsDb parse_units(std::string_view text) {
  UnitsDb db;
  std::string quantity;
  size_t start = 0;
  // Using `<=` still reads a last line that has no newline. Text ending in '\n' yields one extra
  // empty line, which is skipped. `start` then passes the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Drops the '\r' of a CRLF line ending before trimming.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with("//")) continue;
    // The size check stops "-- --" (5 chars), where prefix and suffix overlap, from making `size()
    // - 6` wrap around. "-- length --" (12 chars) takes substr(3, 6), which is "length".
    if (line.size() >= 6 && line.starts_with("-- ") && line.ends_with(" --")) {
      quantity.assign(line.substr(3, line.size() - 6));
      continue;
    }
    Unit unit;
    unit.quantity = quantity;
    size_t part_start = 0;
    bool first = true;
    while (true) {
      // Empty parts are kept. "meter,,m" gives the symbols "" and "m", and a trailing comma adds
      // an empty symbol.
      size_t comma = line.find(',', part_start);
      std::string_view part =
          trim(line.substr(part_start, comma == std::string_view::npos ? std::string_view::npos
                                                                       : comma - part_start));
      if (first) {
        unit.name.assign(part);
        first = false;
      } else {
        unit.symbols.emplace_back(part);
      }
      if (comma == std::string_view::npos) break;
      part_start = comma + 1;
    }
    db.units.push_back(std::move(unit));
  }
  // The maps point into `units`, which no longer grows.
  db.by_name.reserve(db.units.size());
  // Two symbols per unit is only a sizing hint; more symbols just cause a rehash.
  db.by_symbol.reserve(db.units.size() * 2);
  for (const Unit& u : db.units) {
    // `insert_or_assign` lets a later unit with the same name or symbol replace an earlier one.
    // Both maps hold addresses of elements of `db.units`.
    db.by_name.insert_or_assign(u.name, &u);
    for (const auto& sym : u.symbols) db.by_symbol.insert_or_assign(sym, &u);
  }
  return db;
}

const UnitsDb& units_db() { return tables().db; }

size_t unit_count() { return tables().db.units.size(); }

std::span<const ConversionRow> conversion_factors() { return kConversionFactors; }

std::span<const BaseUnitRow> base_units() { return kBaseUnits; }

// Exact match, with no trimming or case folding. A full name takes precedence over a symbol
// spelled the same.
const Unit* unit_for(std::string_view text) {
  const UnitsDb& db = tables().db;
  if (auto it = db.by_name.find(text); it != db.by_name.end()) return it->second;
  if (auto it = db.by_symbol.find(text); it != db.by_symbol.end()) return it->second;
  return nullptr;
}

// A unit known to the text but without a conversion row is reported as unknown, the same as an
// unknown name.
std::expected<Resolved, UnitError> resolve(std::string_view text) {
  const Unit* unit = unit_for(text);
  if (unit != nullptr) {
    if (const ConversionRow* row = factor_row(unit))
      return Resolved{unit, row->factor, row->offset};
  }
  return std::unexpected(UnitError::unknown_unit(std::string(text)));
}

// `from` is resolved first, so when both names are unknown, only `from` is reported. Example: 212
// fahrenheit to kelvin gives base = 212 × 0.5556 − 17.78 = 100 (celsius), then (100 − (−273.15)) /
// 1 = 373.15.
std::expected<double, UnitError> convert(double val, std::string_view from, std::string_view to) {
  auto src = resolve(from);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = resolve(to);
  if (!dst) return std::unexpected(std::move(dst.error()));
  if (src->unit->quantity != dst->unit->quantity)
    return std::unexpected(UnitError::incompatible(src->unit->name, dst->unit->name));
  // Always through the base unit, also for equal units, in this order.
  const double base = val * src->factor + src->offset;
  // Every row's factor is nonzero, so this division is defined.
  return (base - dst->offset) / dst->factor;
}

// Unknown or unconvertible names give false rather than an error.
bool compatible(std::string_view a, std::string_view b) {
  auto ra = resolve(a);
  if (!ra) return false;
  auto rb = resolve(b);
  if (!rb) return false;
  return ra->unit->quantity == rb->unit->quantity;
}

// Uses `unit_for`, not `resolve`, so a unit without a conversion row still reports its quantity,
// provided that quantity has a base unit.
std::optional<std::string> quantity(std::string_view unit) {
  const Unit* u = unit_for(unit);
  if (u == nullptr || base_row(u->quantity) == nullptr) return std::nullopt;
  return u->quantity;
}

std::optional<std::string> base_unit(std::string_view quantity) {
  if (const BaseUnitRow* row = base_row(quantity)) return std::string(row->unit);
  return std::nullopt;
}

}  // namespace quillet::kinds::units
