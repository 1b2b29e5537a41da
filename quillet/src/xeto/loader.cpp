// Xeto loader: parse, check dependencies, build and resolve the specs.
#include "quillet/xeto/loader.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "quillet/kinds/kind.hpp"
#include "quillet/xeto/parser.hpp"
#include "quillet/xeto/resolver.hpp"

namespace quillet::xeto::loader {

// Accepts any non-empty name that has no byte at or below 0x20 and no 0x7f. Bytes from 0x80 up
// pass, so UTF-8 names are allowed. For example "my lib" fails at its space, and "" fails at once.
bool valid_lib_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;  // spaces, line breaks and other controls
  return true;
}

std::expected<LoadedLib, XetoError> load_xeto_source(std::string_view source,
                                                     std::string_view lib_name,
                                                     std::span<const KnownLib> known) {
  // The name is checked before any parsing, and a rejected name goes into the message in the form
  // debug_str_to gives it.
  if (!valid_lib_name(lib_name)) {
    std::string shown;
    kinds::debug_str_to(shown, lib_name);
    return std::unexpected(XetoError::load(fmt::format("invalid library name: {}", shown)));
  }
  auto parsed = parser::parse_xeto(source);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ast::XetoFile& file = *parsed;
  const std::string lib(lib_name);

  // Two specs of one name would share one qualified name: the second would
  // silently take the place of the first.
  {
    // The set holds views into file.specs, which are still in place here; the block ends before
    // the specs are moved out below.
    std::unordered_set<std::string_view> seen;
    for (const ast::SpecDef& d : file.specs)
      if (!seen.insert(d.name).second)
        return std::unexpected(
            XetoError::load(fmt::format("duplicate spec '{}' in library '{}'", d.name, lib)));
  }

  resolver::XetoResolver resolver;
  for (const KnownLib& k : known)
    resolver.add_lib(k.name, std::unordered_set<std::string>(k.names.begin(), k.names.end()),
                     k.depends);

  std::unordered_set<std::string> own;
  for (const ast::SpecDef& d : file.specs) own.insert(d.name);
  std::vector<std::string> depends;
  if (file.pragma) depends = file.pragma->depends;
  resolver.add_lib(lib, std::move(own), depends);

  // Every declared dependency must match a known library by exact name. One miss rejects the whole
  // library before any spec is built.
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
    // The rvalue overload moves the definition's strings out, so after this loop file.specs holds
    // only moved-from entries.
    spec::Spec s = spec::spec_from_def(std::move(d), lib);
    if (s.base) {
      // A name the resolver cannot place keeps its written form rather than failing the load.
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
