// The twelve standard Xeto libraries carried in the module.
#pragma once

#include <string_view>
#include <vector>

namespace quillet::xeto::bundled {

struct StandardXetoLib {
  std::string_view name;
  std::string_view source;  // the library's Xeto source (embedded, static)
  std::vector<std::string_view> depends;
};

// The twelve entries, in their fixed order (sys first, ph.protocols last).
std::vector<StandardXetoLib> bundled_libs();

}  // namespace quillet::xeto::bundled
