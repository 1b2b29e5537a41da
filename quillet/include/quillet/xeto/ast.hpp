// Syntax tree of one Xeto library source, as the parser reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "quillet/xeto/spec.hpp"

namespace quillet::xeto::ast {

// The library pragma ("pragma: Lib <...>"), filled from its meta.
struct LibPragma {
  std::string name;     // `name` when a Str, else empty
  std::string version;  // `version` when a Str, else empty
  std::string doc;      // `doc` when a Str, else empty
  std::vector<std::string> depends;

  friend bool operator==(const LibPragma&, const LibPragma&) = default;
};

struct SlotDef {
  std::string name;
  std::optional<std::string> type_ref;  // absent for marker and query slots
  Meta meta;                            // "?" adds the marker `maybe`
  std::vector<SlotDef> children;
  std::string doc;
  std::optional<kinds::Kind> default_val;
  bool is_marker = false;
  bool is_query = false;

  friend bool operator==(const SlotDef&, const SlotDef&) = default;
};

struct SpecDef {
  std::string name;                     // a dotted name as written
  std::optional<std::string> type_ref;  // as written (unresolved)
  Meta meta;
  std::vector<SlotDef> slots;
  std::string doc;
  std::optional<kinds::Kind> default_val;

  friend bool operator==(const SpecDef&, const SpecDef&) = default;
};

struct XetoFile {
  std::optional<LibPragma> pragma;
  std::vector<SpecDef> specs;
};

}  // namespace quillet::xeto::ast
