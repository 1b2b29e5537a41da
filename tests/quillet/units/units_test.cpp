// The units database, the conversion tables and the unit operations.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillet/kinds/units.hpp"

namespace u = quillet::kinds::units;
using u::UnitError;

namespace {

// Folds a conversion result into one string so that success and both error kinds compare with a
// single EXPECT_EQ. An unexpected success shows through std::to_string, for example "ok 1.000000".
std::string err_text(const std::expected<double, UnitError>& r) {
  return r ? std::string("ok ") + std::to_string(*r) : r.error().to_string();
}

// "name (sym, sym); name; ..." for every unit of one quantity, in text order.
std::string quantity_listing(const u::UnitsDb& db, const std::string& quantity) {
  // Walks db.units in stored order and keeps only units of the given quantity. A unit with symbols
  // prints as "volt (Volt, V)", one without prints as its bare name, such as "acre", and entries
  // are joined by "; ".
  std::string out;
  for (const auto& unit : db.units) {
    if (unit.quantity != quantity) continue;
    if (!out.empty()) out += "; ";
    out += unit.name;
    if (!unit.symbols.empty()) {
      out += " (";
      for (size_t i = 0; i < unit.symbols.size(); ++i) {
        if (i) out += ", ";
        out += unit.symbols[i];
      }
      out += ")";
    }
  }
  return out;
}

}  // namespace

// Kept first in this file so that the threads race on the first use.
TEST(UnitsDatabase, FirstUseFromManyThreads) {
  // Results start at 0 and a failed conversion writes -1, so a thread whose conversion failed
  // shows up as a wrong value.
  std::vector<double> results(8, 0.0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      auto r = u::convert(72, "°F", "°C");
      results[i] = r ? *r : -1.0;
    });
  }
  for (auto& t : threads) t.join();
  // Exact equality: every thread must produce the same rounded double, and units_db must hand
  // every caller one shared object, hence the same address.
  for (double r : results) EXPECT_EQ(r, 22.22222222222222);
  EXPECT_EQ(&u::units_db(), &u::units_db());
}

TEST(UnitsDatabase, SectionsAndUnitCounts) {
  const auto& db = u::units_db();
  EXPECT_EQ(u::unit_count(), 457u);
  EXPECT_EQ(db.units.size(), 457u);

  // Section order and sizes of the carried text.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"dimensionless", 29}, {"currency", 149}, {"acceleration", 1},
      {"angular acceleration", 1}, {"angular momentum", 1}, {"angular velocity", 2},
      {"area", 9}, {"capacitance", 1}, {"cooling efficiency", 3}, {"density", 6},
      {"electric charge", 2}, {"electric conductance", 1}, {"electric current", 2},
      {"electromagnetic moment", 1}, {"electric current density", 1},
      {"electric field strength", 1}, {"electric potential", 4}, {"electric resistance", 4},
      {"electrical conductivity", 1}, {"electrical resistivity", 1}, {"energy", 22},
      {"apparent energy", 3}, {"reactive energy", 3}, {"energy by area", 12},
      {"energy by volume", 3}, {"enthalpy", 9}, {"entropy", 3}, {"force", 2},
      {"frequency", 10}, {"grammage", 2}, {"heating rate", 7}, {"illuminance", 3},
      {"inductance", 1}, {"irradiance", 2}, {"length", 9}, {"luminance", 2},
      {"luminous flux", 1}, {"luminous intensity", 1}, {"magnetic field strength", 1},
      {"magnetic flux", 1}, {"magnetic flux density", 1}, {"mass", 8}, {"mass flow", 10},
      {"momentum", 1}, {"power", 16}, {"power by area", 5}, {"power by volumetric flow", 4},
      {"apparent power", 3}, {"reactive power", 3}, {"pressure", 12},
      {"specific entropy", 1}, {"surface tension", 1}, {"temperature", 3},
      {"temperature differential", 3}, {"thermal conductivity", 1}, {"time", 12},
      {"velocity", 14}, {"volume", 21}, {"volumetric flow", 15}, {"bytes", 6}};
  // Counts runs of consecutive units with the same quantity. A quantity split into two runs would
  // appear twice in got and fail the comparison, so this also proves each section is contiguous
  // and in the listed order.
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& unit : db.units) {
    if (got.empty() || got.back().first != unit.quantity) got.emplace_back(unit.quantity, 0);
    ++got.back().second;
  }
  EXPECT_EQ(got, expected);
}

TEST(UnitsDatabase, NamesAndSymbolsAreUnique) {
  const auto& db = u::units_db();
  std::set<std::string> names, symbols;
  for (const auto& unit : db.units) {
    // Names and symbols must each be unique, and no symbol may equal any unit name, so a text
    // cannot lead to two different units. The map sizes then match the distinct counts.
    EXPECT_TRUE(names.insert(unit.name).second) << unit.name;
    for (const auto& s : unit.symbols) EXPECT_TRUE(symbols.insert(s).second) << s;
  }
  for (const auto& s : symbols) EXPECT_EQ(names.count(s), 0u) << s;
  EXPECT_EQ(db.by_name.size(), 457u);
  EXPECT_EQ(db.by_symbol.size(), symbols.size());
}

TEST(UnitsDatabase, ConvertibleQuantitiesListTheirUnitsInTextOrder) {
  const std::map<std::string, std::string> expected = {
      {"area",
       "square_meter (m²); square_millimeter (mm²); square_centimeter (cm²); square_kilometer "
       "(km²); square_inch (in²); square_foot (ft²); square_yard (yd²); square_mile (mile²); "
       "acre"},
      {"electric current", "ampere (A); milliampere (mA)"},
      {"electric potential", "volt (Volt, V); millivolt (mV); kilovolt (kV); megavolt (MV)"},
      {"energy",
       "joule (J); kilojoule (kJ); watt_hour (Wh); kilowatt_hour (kWh); megawatt_hour (MWh); "
       "gigawatt_hour (GWh); btu (BTU); kilobtu (kBTU); megabtu (MBTU, MMBTU); horsepower_hour "
       "(hph); calorie (cal); therm; tons_refrigeration_hour (tonrefh); megajoule (MJ); "
       "gigajoule (GJ); newton_meter (Nm); cubic_meters_natural_gas (standard_cubic_meter, scm, "
       "m³_gas); cubic_feet_natural_gas (standard_cubic_foot, scf, ft³_gas); "
       "hundred_cubic_feet_natural_gas (Hcf_natural_gas); centum_cubic_feet_natural_gas "
       "(Ccf_natural_gas); thousand_cubic_feet_natural_gas (Mcf_natural_gas); "
       "million_cubic_feet_natural_gas (MMcf_natural_gas)"},
      {"frequency",
       "hertz (Hz); kilohertz (kHz); cycles_per_hour (cph); cycles_per_minute (cpm); megahertz "
       "(MHz); per_minute (/min); per_second (/s); per_hour (/h); percent_per_second (%/s); "
       "air_changes_per_hour (ACH)"},
      {"illuminance", "lux (lx); footcandle (fc); phot"},
      {"length",
       "meter (m); micrometer (µm); millimeter (mm); centimeter (cm); kilometer (km); inch "
       "(in); foot (ft); yard (yd); mile"},
      {"luminous flux", "lumen (lm)"},
      {"mass",
       "kilogram (kg); milligram (mg); gram (g); ounce (oz); pound (lb); kilopound (klb); "
       "metric_ton (ton); short_ton (t)"},
      {"power",
       "watt (W); milliwatt (mW); kilowatt (kW); megawatt (MW); gigawatt (GW); btus_per_hour "
       "(BTU/h); therms_per_hour (therm/h); horsepower (hp); foot_pounds_per_second "
       "(ftlbs/sec); tons_refrigeration (tonref); kilobtus_per_hour (kBTU/h); "
       "megabtus_per_hour (MBTU/h, MMBTU/h); joules_per_hour (J/h); kilojoules_per_hour "
       "(kJ/h); megajoules_per_hour (MJ/h); gigajoules_per_hour (GJ/h)"},
      {"pressure",
       "pascal (Pa); kilopascal (kPa); bar; atmosphere (atm); pounds_per_square_inch (psi); "
       "centimeters_of_water (cmH₂O); inches_of_water (in/wc, inH₂O); millimeters_of_mercury "
       "(mmHg); centimeters_of_mercury (cmHg); inches_of_mercury (inHg); hectopascal (hPa); "
       "millibar (mbar)"},
      {"temperature", "fahrenheit (°F); celsius (°C); kelvin (K)"},
      {"time",
       "nanosecond (ns); microsecond (µs); millisecond (ms); hundredths_second (cs); "
       "tenths_second (ds); second (s, sec); minute (min); hour (h, hr); day; week (wk); "
       "julian_month (mo); year (yr)"},
      {"volume",
       "cubic_meter (m³); cubic_millimeter (mm³); cubic_centimeter (cm³); milliliter (mL); "
       "hectoliter (hL); liter (L); kiloliter (kL); cubic_inch (in³); cubic_foot (ft³); "
       "cubic_yard (yd³); gallon (gal); kilogallon (kgal); quart (qt); pint (pt); fluid_ounce "
       "(fl_oz); imperial_gallon (galUK); hecto_cubic_foot (hft³); hundred_cubic_feet (Hcf); "
       "centum_cubic_feet (Ccf); thousand_cubic_feet (Mcf); million_cubic_feet (MMcf)"},
      {"volumetric flow",
       "cubic_meters_per_second (m³/s); milliliters_per_second (mL/s); hectoliters_per_second "
       "(hL/s); liters_per_second (L/s); cubic_feet_per_second (cfs); cubic_feet_per_minute "
       "(cfm); cubic_feet_per_hour (cfh); kilocubic_feet_per_minute (kcfm); "
       "imperial_gallons_per_minute (galUK/min); liters_per_minute (L/min); gallons_per_minute "
       "(gal/min); gallons_per_hour (gal/hr, gph); liters_per_hour (L/h); "
       "cubic_meters_per_minute (m³/min); cubic_meters_per_hour (m³/h)"},
  };
  // base_units covers exactly the quantities listed here. The listings still include units without
  // a conversion row, such as nanosecond under time or cycles_per_hour under frequency, which the
  // conversion tests reject as unknown.
  ASSERT_EQ(u::base_units().size(), expected.size());
  for (const auto& [quantity, listing] : expected) {
    EXPECT_EQ(quantity_listing(u::units_db(), quantity), listing) << quantity;
    EXPECT_TRUE(u::base_unit(quantity).has_value()) << quantity;
  }
}

TEST(UnitsTables, FactorsCoverExactlyUnitsOfBaseQuantities) {
  // Each conversion row names a distinct unit by its canonical name, and that unit's quantity must
  // have a base unit. Every row except fahrenheit and kelvin must carry a zero offset.
  const auto rows = u::conversion_factors();
  ASSERT_EQ(rows.size(), 91u);
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    const u::Unit* unit = u::unit_for(row.name);
    ASSERT_NE(unit, nullptr) << row.name;
    EXPECT_EQ(unit->name, row.name);
    EXPECT_TRUE(u::base_unit(unit->quantity).has_value()) << row.name;
    if (row.name != "fahrenheit" && row.name != "kelvin") {
      EXPECT_EQ(row.offset, 0.0) << row.name;
    }
  }
  ASSERT_EQ(u::base_units().size(), 15u);
  // Each base unit resolves to factor 1 and offset 0, so a value in it is already the base value.
  for (const auto& base : u::base_units()) {
    const u::Unit* unit = u::unit_for(base.unit);
    ASSERT_NE(unit, nullptr) << base.unit;
    EXPECT_EQ(unit->quantity, base.quantity);
    auto r = u::resolve(base.unit);
    ASSERT_TRUE(r.has_value()) << base.unit;
    EXPECT_EQ(r->factor, 1.0);
    EXPECT_EQ(r->offset, 0.0);
  }
  // The literals are the nearest floats to these fractions.
  auto f = u::resolve("fahrenheit");
  ASSERT_TRUE(f);
  // This is exact double comparison: the stored factor and offset must round to the same doubles
  // as 5.0 / 9.0 and -160.0 / 9.0, not merely be close.
  EXPECT_EQ(f->factor, 5.0 / 9.0);
  EXPECT_EQ(f->offset, -160.0 / 9.0);
  auto pm = u::resolve("per_minute");
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->factor, 1.0 / 60.0);
}

TEST(UnitsLookup, NamesSymbolsAndCase) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: not found
  };
  // Lookup matches names and symbols exactly. A different case (KW, Kilowatt) or surrounding
  // spaces fail, and the empty string finds nothing. The two Ω entries are the two code points
  // stored as ohm's symbols, checked at the end.
  const Case cases[] = {
      {"kW", "kilowatt"},       {"KW", nullptr},          {"kw", nullptr},
      {"kilowatt", "kilowatt"}, {"Kilowatt", nullptr},    {"°F", "fahrenheit"},
      {"sec", "second"},        {"hr", "hour"},           {"h", "hour"},
      {"Ω", "ohm"},             {"Ω", "ohm"},             {"m³/h", "cubic_meters_per_hour"},
      {"µs", "microsecond"},    {"MMBTU", "megabtu"},     {"USD", "us_dollar"},
      {" kW", nullptr},         {"kW ", nullptr},         {"", nullptr},
      {"acre", "acre"},         {"nonsense", nullptr},
  };
  for (const auto& c : cases) {
    const u::Unit* unit = u::unit_for(c.text);
    if (c.name == nullptr) {
      EXPECT_EQ(unit, nullptr) << c.text;
    } else {
      ASSERT_NE(unit, nullptr) << c.text;
      EXPECT_EQ(unit->name, c.name) << c.text;
    }
  }
  const u::Unit* ohm = u::unit_for("ohm");
  ASSERT_NE(ohm, nullptr);
  EXPECT_EQ(ohm->symbols, (std::vector<std::string>{"\u03A9", "\u2126"}));
  EXPECT_EQ(ohm->quantity, "electric resistance");
}

TEST(UnitsConvert, Examples) {
  struct Case {
    double val;
    const char* from;
    const char* to;
    double expected;
  };
  // Results are compared exactly, so they carry the rounding of the stored factors. 100 °C gives
  // 211.99999999999997 rather than 212. °F to °F gives the same value, because equal units still
  // pass through the conversion rather than returning the input.
  const Case cases[] = {
      {72, "°F", "°C", 22.22222222222222},
      {212, "°F", "celsius", 100.0},
      {100, "°C", "°F", 211.99999999999997},
      {212, "°F", "°F", 211.99999999999997},  // no shortcut for equal units
      {0, "K", "°C", -273.15},
      {0, "celsius", "K", 273.15},
      {1, "kilometer", "foot", 3280.839895013123},
      {1, "km", "ft", 3280.839895013123},
      {1, "kWh", "Wh", 1000.0},
      {1, "kW", "W", 1000.0},
      {90, "min", "hr", 1.5},
      {2, "sec", "ms", 2000.0},
      {1, "bar", "kPa", 100.0},
  };
  for (const auto& c : cases) {
    auto r = u::convert(c.val, c.from, c.to);
    ASSERT_TRUE(r.has_value()) << c.from << " -> " << c.to << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.val << " " << c.from << " -> " << c.to;
  }
  // Non-finite values pass through the formula.
  auto nan = u::convert(std::nan(""), "m", "ft");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  auto inf = u::convert(-INFINITY, "m", "ft");
  ASSERT_TRUE(inf);
  EXPECT_EQ(*inf, -INFINITY);
}

TEST(UnitsConvert, Errors) {
  struct Case {
    const char* from;
    const char* to;
    const char* text;
  };
  // Units that exist in the database but have no conversion row (ns, USD, cycles_per_hour) fail as
  // unknown, not incompatible. The unknown message echoes the text as given, even when it is
  // empty. The incompatible message uses canonical names, so °F reads as fahrenheit.
  const Case cases[] = {
      {"°F", "kW", "incompatible units: fahrenheit and kilowatt"},
      {"fahrenheit", "kilowatt", "incompatible units: fahrenheit and kilowatt"},
      {"°F", "m", "incompatible units: fahrenheit and meter"},
      {"ns", "s", "unknown unit: ns"},
      {"nanosecond", "second", "unknown unit: nanosecond"},
      {"second", "nanosecond", "unknown unit: nanosecond"},
      {"nanosecond", "nanosecond", "unknown unit: nanosecond"},
      {"USD", "EUR", "unknown unit: USD"},
      {"kelvin_degrees", "kelvin", "unknown unit: kelvin_degrees"},
      {"foo", "bar", "unknown unit: foo"},  // source before target
      {"m", "bar2", "unknown unit: bar2"},
      {"KW", "W", "unknown unit: KW"},
      {"", "m", "unknown unit: "},
      {"cycles_per_hour", "Hz", "unknown unit: cycles_per_hour"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err_text(u::convert(1.0, c.from, c.to)), c.text) << c.from << " -> " << c.to;

  auto r = u::convert(1.0, "°F", "kW");
  ASSERT_FALSE(r);
  // Errors compare by kind and by the names they carry.
  EXPECT_EQ(r.error(), UnitError::incompatible("fahrenheit", "kilowatt"));
  auto unknown = u::resolve("ns");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), UnitError::unknown_unit("ns"));
}

TEST(UnitsQueries, CompatibleQuantityBaseUnit) {
  // compatible is true only when both texts resolve to conversion rows of one quantity. A known
  // unit without a row, such as ns, is not compatible even with itself, and an unknown text on
  // either side gives false.
  EXPECT_TRUE(u::compatible("°F", "K"));
  EXPECT_TRUE(u::compatible("°F", "°F"));
  EXPECT_TRUE(u::compatible("sec", "hr"));
  EXPECT_TRUE(u::compatible("kW", "W"));
  EXPECT_FALSE(u::compatible("°F", "kW"));
  EXPECT_FALSE(u::compatible("ns", "ns"));  // known, but no conversion row
  EXPECT_FALSE(u::compatible("ns", "s"));
  EXPECT_FALSE(u::compatible("USD", "USD"));
  EXPECT_FALSE(u::compatible("nope", "m"));
  EXPECT_FALSE(u::compatible("m", "nope"));

  // quantity answers from the database rather than the conversion rows, so ns and cycles_per_hour
  // still report their quantity even though they cannot convert.
  EXPECT_EQ(u::quantity("ns"), "time");
  EXPECT_EQ(u::quantity("°F"), "temperature");
  EXPECT_EQ(u::quantity("cycles_per_hour"), "frequency");
  EXPECT_EQ(u::quantity("USD"), std::nullopt);
  EXPECT_EQ(u::quantity("kelvin_degrees"), std::nullopt);
  EXPECT_EQ(u::quantity("nope"), std::nullopt);

  // base_unit takes the quantity name exactly as the database spells it. A capitalised or empty
  // name gives nullopt, and so does a quantity without conversion rows, such as currency.
  EXPECT_EQ(u::base_unit("temperature"), "celsius");
  EXPECT_EQ(u::base_unit("length"), "meter");
  EXPECT_EQ(u::base_unit("volumetric flow"), "cubic_meters_per_second");
  EXPECT_EQ(u::base_unit("currency"), std::nullopt);
  EXPECT_EQ(u::base_unit("Temperature"), std::nullopt);
  EXPECT_EQ(u::base_unit(""), std::nullopt);
}

TEST(UnitsError, Texts) {
  // The texts expected in the conversion error cases come from these two formats.
  EXPECT_EQ(UnitError::unknown_unit("zz").to_string(), "unknown unit: zz");
  EXPECT_EQ(UnitError::incompatible("a", "b").to_string(), "incompatible units: a and b");
}

TEST(UnitsParse, Grammar) {
  // A line "-- X --" starts quantity X, where X is the text between "-- " and " --", untrimmed.
  // Lines before any header get an empty quantity. Comment lines, even indented, and blank or
  // white-space-only lines are skipped. Other lines split on commas into a name and symbols, each
  // trimmed, and a carriage return before the line feed reaches neither the fields nor the header
  // text.
  const std::string text =
      "orphan,o\n"
      "// comment\n"
      "  // indented comment\n"
      "\n"
      "-- first q --\r\n"
      "  alpha , a ,  aa \r\n"
      "beta,,b\n"
      "\t\n"
      "--  spaced  --\n"
      "gamma\n"
      "alpha,a2\n"
      "-- --\n"
      "last,l";  // no final line feed
  const u::UnitsDb db = u::parse_units(text);
  // There are seven units: orphan, alpha, beta, gamma, a second alpha, the "-- --" line and last.
  // units[4] is that second alpha, still under " spaced ".
  ASSERT_EQ(db.units.size(), 7u);
  EXPECT_EQ(db.units[0].name, "orphan");
  EXPECT_EQ(db.units[0].quantity, "");
  EXPECT_EQ(db.units[1].name, "alpha");
  EXPECT_EQ(db.units[1].symbols, (std::vector<std::string>{"a", "aa"}));
  EXPECT_EQ(db.units[1].quantity, "first q");
  EXPECT_EQ(db.units[2].symbols, (std::vector<std::string>{"", "b"}));  // empty part kept
  EXPECT_EQ(db.units[3].name, "gamma");
  EXPECT_TRUE(db.units[3].symbols.empty());
  EXPECT_EQ(db.units[3].quantity, " spaced ");  // text between the markers, not trimmed
  // "-- --" is too short to be a header: it is a unit line.
  EXPECT_EQ(db.units[5].name, "-- --");
  EXPECT_EQ(db.units[4].quantity, " spaced ");
  EXPECT_EQ(db.units[6].name, "last");
  EXPECT_EQ(db.units[6].symbols, (std::vector<std::string>{"l"}));
  // A later line replaces an earlier one under the same key; symbols of the
  // earlier line still find it.
  EXPECT_EQ(db.by_name.at("alpha")->symbols, (std::vector<std::string>{"a2"}));
  EXPECT_EQ(db.by_symbol.at("a")->symbols, (std::vector<std::string>{"a", "aa"}));
  // The empty symbol from "beta,,b" is indexed like any other.
  EXPECT_EQ(db.by_symbol.at("")->name, "beta");
  ASSERT_EQ(db.by_name.count("-- --"), 1u);
  (void)db.by_name.at("last");
  // Unicode white space is trimmed too.
  const u::UnitsDb nb = u::parse_units("\u00A0\u2003x\u3000,\u00A0y\u00A0\n");
  ASSERT_EQ(nb.units.size(), 1u);
  EXPECT_EQ(nb.units[0].name, "x");
  EXPECT_EQ(nb.units[0].symbols, (std::vector<std::string>{"y"}));
}
