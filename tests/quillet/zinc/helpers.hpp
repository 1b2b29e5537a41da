// Small value builders for the Zinc tests.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/codecs/zinc.hpp"
#include "support/builders.hpp"

namespace zinc_test {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
namespace k = quillet::kinds;

using test_support::date;
using test_support::datetime;
using test_support::dict;
using test_support::marker;
using test_support::num;
using test_support::ref;
using test_support::time_of;
// Wraps text as a string value, moving the argument in; it differs from the Uri, Symbol and XStr
// kinds the tests build directly.
inline Kind str(std::string s) { return Kind(std::move(s)); }
// Builds a list value whose items are moved in; an empty vector gives "[]" when written.
inline Kind list(std::vector<Kind> items) { return Kind(k::List(std::move(items))); }

// Debug text of a value, added to failure messages so that a mismatch shows what was read.
inline std::string show(const Kind& v) { return k::debug(v); }

}  // namespace zinc_test
