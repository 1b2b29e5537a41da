// Turns Trio text of def records into def libraries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "quillet/ontology/error.hpp"
#include "quillet/ontology/lib.hpp"

namespace quillet::ontology::trio_loader {

// Decodes the text and builds one Lib per library name that has a def.  The
// order of the libraries is unspecified.
std::expected<std::vector<lib::Lib>, OntologyError> load_trio(std::string_view text);

// The same over records already decoded (one row per record).
std::vector<lib::Lib> libs_from_grid(const data::HGrid& grid);

// The names a tag holds: each Str, Ref (id) or Symbol of a list, in order
// (other elements skipped), or the one such value; empty otherwise.
std::vector<std::string> symbol_list(const data::HDict& rec, std::string_view tag);

}  // namespace quillet::ontology::trio_loader
