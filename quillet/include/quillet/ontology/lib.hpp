// One def library with its defs.
#pragma once

#include <string>
#include <vector>

#include "quillet/ontology/def.hpp"
#include "quillet/ontology/hash.hpp"

namespace quillet::ontology::lib {

struct Lib {
  std::string name;                  // "ph", "phIoT"
  std::string version;               // empty when absent
  std::string doc;                   // empty when absent
  std::vector<std::string> depends;  // exactly as written ("lib:ph" keeps its prefix)
  TextMap<def::Def> defs;            // by symbol, the library record among them

  friend bool operator==(const Lib&, const Lib&) = default;
};

}  // namespace quillet::ontology::lib

namespace quillet::ontology {
using lib::Lib;
}  // namespace quillet::ontology
