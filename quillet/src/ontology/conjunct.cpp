/*
 * Keeps a map from each conjunct symbol to its parts. `split` cuts at every dash: "hot-water"
 * gives {"hot","water"}, and "a--b" keeps the empty middle part.
 */
#include "quillet/ontology/conjunct.hpp"

namespace quillet::ontology::conjunct {

void ConjunctIndex::register_(std::string symbol, std::vector<std::string> p) {
  parts.insert_or_assign(std::move(symbol), std::move(p));
}

std::vector<std::string> ConjunctIndex::split(std::string_view symbol) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dash = symbol.find('-', start);
    if (dash == std::string_view::npos) {
      out.emplace_back(symbol.substr(start));
      return out;
    }
    out.emplace_back(symbol.substr(start, dash - start));
    start = dash + 1;
  }
}

}  // namespace quillet::ontology::conjunct
