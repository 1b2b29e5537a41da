// Xeto loader: parse, check dependencies, build and resolve the specs.
#include "quillet/xeto/loader.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "quillet/xeto/parser.hpp"
#include "quillet/xeto/resolver.hpp"

namespace quillet::xeto::loader {

std::expected<LoadedLib, XetoError> load_xeto_source(std::string_view source,
                                                     std::string_view lib_name,
                                                     std::span<const KnownLib> known) {
  auto parsed = parser::parse_xeto(source);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ast::XetoFile& file = *parsed;
  const std::string lib(lib_name);

  resolver::XetoResolver resolver;
  for (const KnownLib& k : known)
    resolver.add_lib(k.name, std::unordered_set<std::string>(k.names.begin(), k.names.end()),
                     k.depends);

  std::unordered_set<std::string> own;
  for (const ast::SpecDef& d : file.specs) own.insert(d.name);
  std::vector<std::string> depends;
  if (file.pragma) depends = file.pragma->depends;
  resolver.add_lib(lib, std::move(own), depends);

  for (const std::string& d : depends) {
    bool found = false;
    for (const KnownLib& k : known) {
      if (k.name == d) {
        found = true;
        break;
      }
    }
    if (!found)
      return std::unexpected(XetoError::load(
          fmt::format("library '{}' depends on '{}' which is not loaded", lib, d)));
  }

  LoadedLib out;
  out.specs.reserve(file.specs.size());
  for (ast::SpecDef& d : file.specs) {
    spec::Spec s = spec::spec_from_def(std::move(d), lib);
    if (s.base) {
      if (auto q = resolver.resolve(*s.base, lib)) s.base = std::move(*q);
    }
    for (spec::Slot& slot : s.slots) {
      if (slot.type_ref) {
        if (auto q = resolver.resolve(*slot.type_ref, lib)) slot.type_ref = std::move(*q);
      }
    }
    out.specs.push_back(std::move(s));
  }

  out.name = lib;
  if (file.pragma) {
    out.version = file.pragma->version;
    out.doc = file.pragma->doc;
  } else {
    out.version = "0.0.0";
  }
  out.depends = std::move(depends);
  return out;
}

}  // namespace quillet::xeto::loader
