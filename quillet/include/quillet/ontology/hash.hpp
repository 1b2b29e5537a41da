// Text-keyed hash containers of the ontology (see util/text_hash.hpp).
#pragma once

#include "quillet/util/text_hash.hpp"

namespace quillet::ontology {

using util::TextHash;
using util::TextMap;
using util::TextSet;

}  // namespace quillet::ontology
