// The standard Xeto libraries: which load, which fail and where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/embedded.hpp"
#include "quillet/xeto/bundled.hpp"
#include "quillet/xeto/loader.hpp"

using namespace quillet::xeto;

namespace {

// Expected outcome for one bundled library. Both table tests match rows to libraries by index, so
// the order of kOutcomes must follow the order that bundled_libs returns.
struct Outcome {
  const char* name;
  // Byte length of the embedded source, compared with source.size(), so a multi-byte character
  // counts for each of its bytes.
  size_t source_size;
  // Expected display text of the error, or empty when the library loads.
  const char* error;
  // Checked only when error is empty; failing rows carry 0.
  size_t spec_count;
};

// Only ph.equips and ph.protocols have an empty error, so they are the only rows expected to load.
// Every other row gives the exact parse error text, with the line and column where its source
// stops.
const Outcome kOutcomes[] = {
    {"sys", 46624, "parse error at line 303, col 7: expected Ident, got LAngle ('<')", 0},
    {"sys.api", 3338, "parse error at line 56, col 1: unexpected character: '/'", 0},
    {"sys.comp", 1359, "parse error at line 10, col 1: unexpected character: '+'", 0},
    {"sys.files", 4509, "parse error at line 108, col 1: unexpected character: '+'", 0},
    {"sys.template", 982, "parse error at line 10, col 1: unexpected character: '+'", 0},
    {"ph", 132445, "parse error at line 3267, col 1: unexpected character: '/'", 0},
    {"ph.attrs", 5319, "parse error at line 52, col 47: expected Ident, got Comma (',')", 0},
    {"ph.equips", 1998, "", 17},
    {"ph.examples", 567, "parse error at line 10, col 1: unexpected character: '@'", 0},
    {"ph.points", 47169, "parse error at line 18, col 30: unexpected character: '&'", 0},
    {"ph.points.elec", 16862, "parse error at line 420, col 22: unexpected character: '&'", 0},
    {"ph.protocols", 4368, "", 6},
};

// Turns a loaded library into the KnownLib form the loader resolves against: its name, its depends
// and the plain names of its specs. Names are not qualified, e.g. "BacnetAddr" rather than
// "ph.protocols::BacnetAddr".
loader::KnownLib known_from(const loader::LoadedLib& lib) {
  // The names list starts empty and is filled by the loop below.
  loader::KnownLib k{lib.name, lib.depends, {}};
  for (const auto& s : lib.specs) k.names.push_back(s.name);
  return k;
}

// Linear search that returns the first slot with this name, or nullptr when none matches.
const spec::Slot* find_slot(const spec::Spec& s, std::string_view name) {
  for (const auto& slot : s.slots)
    if (slot.name == name) return &slot;
  return nullptr;
}

}  // namespace

// Checks the table against bundled_libs: same count, same order and byte sizes, and each source
// identical to the embedded text fetched by name.
TEST(XetoBundled, TableOrderSizesAndDepends) {
  const auto libs = bundled::bundled_libs();
  ASSERT_EQ(libs.size(), std::size(kOutcomes));
  for (size_t i = 0; i < libs.size(); ++i) {
    EXPECT_EQ(libs[i].name, kOutcomes[i].name);
    EXPECT_EQ(libs[i].source.size(), kOutcomes[i].source_size) << libs[i].name;
    // The bundled entry and the embedded lookup must give the same text, so both read one store.
    EXPECT_EQ(libs[i].source, quillet::embedded::xeto_source(libs[i].name));
  }
  EXPECT_TRUE(libs[0].depends.empty());
  EXPECT_EQ(libs[10].depends, (std::vector<std::string_view>{"ph", "ph.points"}));
  EXPECT_EQ(libs[11].depends, (std::vector<std::string_view>{"ph"}));
}

// Each library, loaded in table order against the libraries loaded before
// it, gives exactly the outcome of the table.
TEST(XetoBundled, OutcomeOfEachLibrary) {
  // Grows only with libraries that load, so each later library resolves against the earlier
  // successes alone. Since ph fails, ph.protocols is loaded without ph in this list.
  std::vector<loader::KnownLib> known;
  const auto libs = bundled::bundled_libs();
  for (size_t i = 0; i < libs.size(); ++i) {
    const auto& entry = libs[i];
    SCOPED_TRACE(std::string(entry.name));
    const Outcome& want = kOutcomes[i];
    // ph.protocols loads even though its table entry depends on ph, which is not in known, because
    // the loaded result reports no depends (checked below).
    auto r = loader::load_xeto_source(entry.source, entry.name, known);
    // An empty error string means success, so testing the first character is enough to choose the
    // branch.
    if (*want.error) {
      ASSERT_FALSE(r.has_value());
      // Every failing row fails while parsing, not while resolving or loading dependencies.
      EXPECT_TRUE(r.error().is_parse());
      EXPECT_EQ(r.error().to_string(), want.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->specs.size(), want.spec_count);
      EXPECT_EQ(r->name, entry.name);
      EXPECT_EQ(r->version, "0.0.0");
      EXPECT_EQ(r->doc, "");
      EXPECT_TRUE(r->depends.empty());
      // Added only after success, so a failed library never becomes resolvable.
      known.push_back(known_from(*r));
    }
  }
  // Exactly the two loadable rows, ph.equips and ph.protocols.
  EXPECT_EQ(known.size(), 2u);
}

// Loaded with no known libraries, so names not defined in ph.equips (Duct, Ahu, FlowMeter) stay as
// written. Names it defines itself, such as DischargeDuct, are qualified with "ph.equips::".
TEST(XetoBundled, EquipsSpecs) {
  auto r = loader::load_xeto_source(quillet::embedded::xeto_source("ph.equips"), "ph.equips", {});
  ASSERT_TRUE(r.has_value());
  struct Row {
    const char* name;
    const char* base;
    const char* marker;
  };
  // Rows are in source order; base is the resolved base, qualified only when it resolved inside
  // ph.equips.
  const Row rows[] = {
      {"EconomizerDuct", "Duct", "economizer"},
      {"FlueDuct", "Duct", "flue"},
      {"InletDuct", "Duct", "inlet"},
      {"VentilationDuct", "Duct", "ventilation"},
      {"OutsideDuct", "Duct", "outside"},
      {"DischargeDuct", "Duct", "discharge"},
      {"ExhaustDuct", "Duct", "exhaust"},
      {"ReturnDuct", "Duct", "return"},
      {"MixedDuct", "DuctSection", "mixed"},
      {"ColdDeckDischargeDuct", "ph.equips::DischargeDuct", "coldDeck"},
      {"HotDeckDischargeDuct", "ph.equips::DischargeDuct", "hotDeck"},
      {"NeutralDeckDischargeDuct", "ph.equips::DischargeDuct", "neutralDeck"},
      {"VavZoneAhu", "Ahu", "vavZone"},
      {"AhuVav", "Vav", nullptr},
      {"WaterMeter", "FlowMeter", "water"},
      {"DomesticWaterMeter", "ph.equips::WaterMeter", "domestic"},
      {"NaturalGasMeter", "FlowMeter", "naturalGas"},
  };
  // ASSERT stops the test here, so the indexed loop below cannot run past specs.
  ASSERT_EQ(r->specs.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const spec::Spec& s = r->specs[i];
    SCOPED_TRACE(s.qname);
    EXPECT_EQ(s.qname, std::string("ph.equips::") + rows[i].name);
    EXPECT_EQ(s.lib, "ph.equips");
    EXPECT_EQ(s.base, rows[i].base);
    // AhuVav has no marker row (nullptr), so its markers are not checked.
    if (rows[i].marker) {
      // Each of these specs has exactly one marker slot.
      EXPECT_EQ(s.markers(), (std::vector<std::string_view>{rows[i].marker}));
    }
    EXPECT_FALSE(s.doc.empty());
  }
  // The first spec of each file carries the file's header lines (the
  // separator lines of slashes alone are dropped).
  EXPECT_EQ(r->specs[0].doc.substr(0, 18), "--- ducts.xeto ---");
  // The second spec's doc holds only its own comment, none of the file header.
  EXPECT_EQ(r->specs[1].doc, "Duct for exhausting combustion");

  // Index 12 is VavZoneAhu; its second slot is the query slot.
  const spec::Spec& ahu = r->specs[12];
  ASSERT_EQ(ahu.slots.size(), 2u);
  const spec::Slot& vavs = ahu.slots[1];
  EXPECT_TRUE(vavs.is_query);
  // A query slot has no type_ref; its target is kept as text in the "of" meta.
  EXPECT_FALSE(vavs.type_ref.has_value());
  EXPECT_EQ(*vavs.meta.get("of")->str(), "Vav");
  // inverse is kept verbatim as a qualified string and is not resolved.
  EXPECT_EQ(*vavs.meta.get("inverse")->str(), "ph.equips::AhuVav.ahu");

  // Index 13 is AhuVav, whose single slot is a query back to Ahu.
  const spec::Spec& vav = r->specs[13];
  ASSERT_EQ(vav.slots.size(), 1u);
  EXPECT_EQ(vav.slots[0].name, "myAhu");
  EXPECT_TRUE(vav.slots[0].is_query);
  EXPECT_EQ(*vav.slots[0].meta.get("of")->str(), "Ahu");
  EXPECT_EQ(*vav.slots[0].meta.get("via")->str(), "airRef+");
}

// Spec order follows the source. Names defined in ph.protocols resolve to "ph.protocols::..." and
// everything else stays as written because known is empty.
TEST(XetoBundled, ProtocolsSpecs) {
  auto r = loader::load_xeto_source(quillet::embedded::xeto_source("ph.protocols"),
                                    "ph.protocols", {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->specs.size(), 6u);
  const char* names[] = {"BacnetAddr",   "ProtocolAddr",   "ModbusAddr",
                         "ModbusAccess", "ModbusEncoding", "ModbusByteOrder"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r->specs[i].name, names[i]);

  const spec::Spec& bacnet = r->specs[0];
  EXPECT_EQ(bacnet.base, "ph.protocols::ProtocolAddr");
  ASSERT_EQ(bacnet.slots.size(), 2u);
  // "Str" stays unqualified because no known library defines it.
  EXPECT_EQ(bacnet.slots[0].type_ref, "Str");
  EXPECT_TRUE(bacnet.slots[0].meta.has("pattern"));
  // Only the second slot carries the maybe flag; both carry a pattern meta.
  EXPECT_FALSE(bacnet.slots[0].is_maybe());
  EXPECT_TRUE(bacnet.slots[1].is_maybe());
  EXPECT_TRUE(bacnet.slots[1].meta.has("pattern"));

  const spec::Spec& addr = r->specs[1];
  // ProtocolAddr is the abstract base that BacnetAddr and ModbusAddr extend.
  EXPECT_EQ(addr.base, "Dict");
  EXPECT_TRUE(addr.is_abstract);

  const spec::Spec& modbus = r->specs[2];
  ASSERT_EQ(modbus.slots.size(), 7u);
  // find_slot results are dereferenced directly; each name here is expected to be among the seven
  // slots.
  EXPECT_EQ(find_slot(modbus, "encoding")->type_ref, "ph.protocols::ModbusEncoding");
  const spec::Slot* bit = find_slot(modbus, "bitIndex");
  EXPECT_EQ(bit->type_ref, "Int");
  EXPECT_TRUE(bit->is_maybe());
  // Range meta values are parsed as Number kinds, so they compare to Number(0) and Number(15).
  EXPECT_EQ(*bit->meta.get("minVal"), quillet::kinds::Kind(quillet::kinds::Number(0)));
  EXPECT_EQ(*bit->meta.get("maxVal"), quillet::kinds::Kind(quillet::kinds::Number(15)));
  const spec::Slot* access = find_slot(modbus, "access");
  EXPECT_EQ(access->type_ref, "ph.protocols::ModbusAccess");
  // Defaults are stored as string kinds, including the scale default "1", which is not a Number.
  EXPECT_EQ(access->default_val, quillet::kinds::Kind("r"));
  EXPECT_EQ(find_slot(modbus, "scale")->default_val, quillet::kinds::Kind("1"));
  EXPECT_TRUE(find_slot(modbus, "offset")->is_maybe());
  EXPECT_EQ(find_slot(modbus, "byteOrder")->type_ref, "ph.protocols::ModbusByteOrder");

  // For these enumeration specs, the markers are their allowed values, in source order.
  EXPECT_EQ(r->specs[3].markers(), (std::vector<std::string_view>{"r", "rw", "w"}));
  EXPECT_EQ(r->specs[4].markers().size(), 10u);
  EXPECT_EQ(r->specs[5].markers(), (std::vector<std::string_view>{"be", "le", "leb", "lew"}));
  for (const auto& s : r->specs) EXPECT_EQ(s.lib, "ph.protocols");
}

// Qualified names come from the name passed to the loader, not from the source text, so the same
// source under "proto" gives "proto::" names and bases.
TEST(XetoBundled, ProtocolsUnderAnotherName) {
  auto r = loader::load_xeto_source(quillet::embedded::xeto_source("ph.protocols"), "proto", {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->specs.size(), 6u);
  EXPECT_EQ(r->specs[0].qname, "proto::BacnetAddr");
  EXPECT_EQ(r->specs[0].base, "proto::ProtocolAddr");
  EXPECT_EQ(r->specs[2].base, "proto::ProtocolAddr");
}
