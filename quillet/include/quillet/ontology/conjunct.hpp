// The parts of each conjunct def ("hot-water" -> [hot, water]).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillet/ontology/hash.hpp"

namespace quillet::ontology::conjunct {

struct ConjunctIndex {
  TextMap<std::vector<std::string>> parts;

  // Stores the parts under the symbol, replacing an earlier entry.
  // (`register` is a keyword, hence the trailing underscore.)
  void register_(std::string symbol, std::vector<std::string> parts);

  // The symbol split at every "-", empty pieces included.
  static std::vector<std::string> split(std::string_view symbol);
};

}  // namespace quillet::ontology::conjunct

namespace quillet::ontology {
using conjunct::ConjunctIndex;
}  // namespace quillet::ontology
