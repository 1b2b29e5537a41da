// The error of the standard def load.
#pragma once

#include <string>

#include "quillet/codecs/codec.hpp"

namespace quillet::ontology {

struct OntologyError {
  enum class Type { Codec, InvalidDef, Load };
  Type type = Type::Codec;
  codecs::CodecError codec;  // Codec only
  std::string message;       // InvalidDef and Load

  static OntologyError from_codec(codecs::CodecError e) {
    return OntologyError{Type::Codec, std::move(e), {}};
  }
  static OntologyError invalid_def(std::string msg) {
    return OntologyError{Type::InvalidDef, {}, std::move(msg)};
  }
  static OntologyError load(std::string msg) {
    return OntologyError{Type::Load, {}, std::move(msg)};
  }

  // "codec error: {}", "invalid def: {}", "load error: {}".
  std::string to_string() const;

  friend bool operator==(const OntologyError&, const OntologyError&) = default;
};

}  // namespace quillet::ontology
