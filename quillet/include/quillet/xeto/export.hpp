// Writes a Xeto library back as source text: a pragma with the version, doc
// and dependencies, then every spec with its doc comments, base, meta and
// slots.  (`export` is a keyword, hence the namespace `export_`.)
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quillet/kinds/kind.hpp"
#include "quillet/xeto/spec.hpp"

namespace quillet::xeto::export_ {

std::string export_lib(std::string_view name, std::string_view version, std::string_view doc,
                       std::span<const std::string> depends, std::span<const spec::Spec> specs);
// Same, for specs held elsewhere (such as a namespace's spec table).
std::string export_lib(std::string_view name, std::string_view version, std::string_view doc,
                       std::span<const std::string> depends,
                       std::span<const spec::Spec* const> specs);
std::string export_spec(const spec::Spec& s);
void export_slot(std::string& out, const spec::Slot& slot, size_t indent);
// The text escaped for writing between double quotes (\\, \", \n, \t).
std::string escape_xeto_str(std::string_view s);
std::string format_meta_tag(std::string_view name, const kinds::Kind& value);

}  // namespace quillet::xeto::export_
