// GoogleTest printers: failure messages show values, dicts and grids by
// their debug text.
#pragma once

#include <ostream>

#include "quillet/kinds/kind.hpp"

namespace quillet::kinds {
inline void PrintTo(const Kind& k, std::ostream* os) { *os << debug(k); }
}  // namespace quillet::kinds
namespace quillet::data {
inline void PrintTo(const HDict& d, std::ostream* os) { *os << debug(d); }
inline void PrintTo(const HGrid& g, std::ostream* os) { *os << debug(g); }
}  // namespace quillet::data
