// RDF export of entity dicts as Turtle and JSON-LD.
//
// Rows whose `id` tag holds a Ref become subjects "entity:{id}"; their other
// tags become statements with the predicate "ph:{tag}".  Export only: there
// is no RDF reader.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::rdf {

// Namespace IRIs bound to the four prefixes of both outputs.
inline constexpr std::string_view kPhNamespace = "https://project-haystack.org/def/ph/";
inline constexpr std::string_view kPhIoTNamespace = "https://project-haystack.org/def/phIoT/";
inline constexpr std::string_view kEntityNamespace = "urn:haystack:entity/";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema#";

// Turtle text of the rows; never fails.
std::string to_turtle(std::span<const data::HDict> rows);
// JSON-LD text of the rows (pretty, keys in byte order, no final line feed).
std::string to_jsonld(std::span<const data::HDict> rows);
// Escapes a text for a Turtle string literal: backslash, double quote, line
// feed, carriage return and tab.
std::string escape_turtle_string(std::string_view s);

}  // namespace quillet::codecs::rdf
