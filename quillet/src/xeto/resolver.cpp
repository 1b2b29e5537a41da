// Xeto type-name resolver.
#include "quillet/xeto/resolver.hpp"

#include <fmt/format.h>

namespace quillet::xeto::resolver {

void XetoResolver::add_lib(std::string name, std::unordered_set<std::string> names,
                           std::vector<std::string> depends) {
  // depends is stored before name is moved into the second map. A later call with the same name
  // replaces both entries.
  lib_depends.insert_or_assign(name, std::move(depends));
  lib_names.insert_or_assign(std::move(name), std::move(names));
}

std::optional<std::string> XetoResolver::resolve(std::string_view name,
                                                 std::string_view lib) const {
  // Lookup order: a name that already holds :: passes through, then comes the library itself, then
  // its declared dependencies in order, then sys, then any other library. With no libraries
  // registered nothing resolves. For lib x depending on ph, "Site" defined only in ph resolves to
  // "ph::Site".
  if (name.find("::") != std::string_view::npos) return std::string(name);
  if (lib_names.empty()) return std::nullopt;

  // Heterogeneous lookup in the sets needs a key object; build it once.
  const std::string key(name);
  auto holds = [&](std::string_view l) {
    auto it = lib_names.find(l);
    return it != lib_names.end() && it->second.contains(key);
  };

  if (holds(lib)) return fmt::format("{}::{}", lib, name);
  if (auto it = lib_depends.find(lib); it != lib_depends.end()) {
    for (const std::string& d : it->second)
      if (holds(d)) return fmt::format("{}::{}", d, name);
  }
  if (holds("sys")) return fmt::format("sys::{}", name);
  // The fallback takes the first match in the map's iteration order.
  for (const auto& [other, names] : lib_names) {
    if (other == lib || other == "sys" || names.empty()) continue;
    if (names.contains(key)) return fmt::format("{}::{}", other, name);
  }
  return std::nullopt;
}

}  // namespace quillet::xeto::resolver
