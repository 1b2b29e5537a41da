// RDF export: Turtle and JSON-LD.
#include "quillet/codecs/rdf.hpp"

#include <vector>

#include "quillet/util/float_text.hpp"
#include "quillet/util/json_writer.hpp"
#include "quillet/util/utf8.hpp"

namespace quillet::codecs::rdf {

using data::HDict;
using kinds::Kind;

namespace {

using TagList = std::vector<std::pair<const std::string*, const Kind*>>;

// The subject id of a row and its tags other than `id` in name order, or
// nothing when the row is no entity.
const kinds::HRef* subject_of(const HDict& row, TagList& tags) {
  const Kind* id = row.get("id");
  if (id == nullptr) return nullptr;
  const kinds::HRef* ref = id->ref();
  if (ref == nullptr) return nullptr;
  tags.clear();
  for (const auto& [name, val] : row.sorted_iter()) {
    if (*name != "id") tags.emplace_back(name, val);
  }
  return ref;
}

void append_escaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
}

// Whether a code point may stand in a Turtle local name as it is (the
// letters of PN_CHARS; ASCII is decided by the caller).
bool local_name_char(char32_t c) {
  return c == 0xB7 || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
         c == 0x203F || c == 0x2040 || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

// An id or tag name as the local part of a prefixed name, so that any text
// gives valid Turtle: letters, digits, "_" and ":" as they are, "-" and "."
// where Turtle allows them, the reserved punctuation escaped with a
// backslash, and every other byte percent-encoded.  Ordinary ids and tag
// names are written unchanged.
void append_local_name(std::string& out, std::string_view s) {
  static constexpr std::string_view kEscapable = "~!$&'()*+,;=/?#@%";
  auto percent = [&](std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char b : bytes) {
      const auto u = static_cast<unsigned char>(b);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const auto d = util::decode_utf8(s, i);
      const size_t len = d ? static_cast<size_t>(d->len) : 1;
      if (d && local_name_char(d->cp)) out.append(s.substr(i, len));
      else percent(s.substr(i, len));
      i += len;
      continue;
    }
    const bool first = i == 0;
    const bool last = i + 1 == s.size();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == ':' || (c == '-' && !first) || (c == '.' && !first && !last)) {
      out.push_back(c);
    } else if (c == '-' || c == '.' || kEscapable.find(c) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      percent(s.substr(i, 1));
    }
    ++i;
  }
}

void append_string_literal(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.append("\"^^xsd:string");
}

void append_turtle_object(std::string& out, const Kind& v) {
  using namespace kinds;
  switch (v.tag()) {
    case Tag::Marker:
      out.append("ph:Marker");
      return;
    case Tag::Bool:
      out.append(std::get<bool>(v) ? "\"true\"^^xsd:boolean" : "\"false\"^^xsd:boolean");
      return;
    case Tag::Number:
      out.push_back('"');
      util::append_float(out, v.number()->val, util::FloatStyle::Plain);
      out.append("\"^^xsd:double");
      return;
    case Tag::Str:
      append_string_literal(out, *v.str());
      return;
    case Tag::Ref:
      out.append("entity:");
      append_local_name(out, v.ref()->val);
      return;
    default:
      append_string_literal(out, kinds::display(v));
      return;
  }
}

void write_jsonld_value(util::JsonWriter& w, const Kind& v) {
  using namespace kinds;
  switch (v.tag()) {
    case Tag::Marker:
      w.begin_object();
      w.key("@type");
      w.string("ph:Marker");
      w.key("@value");
      w.string("marker");
      w.end_object();
      return;
    case Tag::Bool:
      w.boolean(std::get<bool>(v));
      return;
    case Tag::Number:
      // The unit is not carried; a non-finite value is written as null.
      w.begin_object();
      w.key("@type");
      w.string("xsd:double");
      w.key("@value");
      w.number(v.number()->val);
      w.end_object();
      return;
    case Tag::Str:
      w.string(*v.str());
      return;
    case Tag::Ref:
      w.begin_object();
      w.key("@id");
      w.string("entity:" + v.ref()->val);
      w.end_object();
      return;
    default:
      w.string(kinds::display(v));
      return;
  }
}

}  // namespace

std::string escape_turtle_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  append_escaped(out, s);
  return out;
}

std::string to_turtle(std::span<const HDict> rows) {
  std::string out;
  for (const auto& [prefix, iri] : {std::pair{"ph", kPhNamespace}, std::pair{"phIoT", kPhIoTNamespace},
                                    std::pair{"entity", kEntityNamespace},
                                    std::pair{"xsd", kXsdNamespace}}) {
    out.append("@prefix ").append(prefix).append(": <").append(iri).append("> .\n");
  }
  TagList tags;
  for (const HDict& row : rows) {
    const kinds::HRef* id = subject_of(row, tags);
    // A subject needs at least one statement to be valid Turtle; an entity
    // with nothing but its id writes no block.
    if (id == nullptr || tags.empty()) continue;
    out.append("\nentity:");
    append_local_name(out, id->val);
    out.push_back('\n');
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const Kind& v = *tags[i].second;
      out.append("  ph:");
      append_local_name(out, *tags[i].first);
      out.push_back(' ');
      append_turtle_object(out, v);
      out.append(i + 1 < tags.size() ? " ;" : " .");
      if (const auto* n = v.number(); n != nullptr && n->unit) {
        // The comment ends at the line's end, so line breaks inside the unit
        // are written escaped to keep the statements that follow intact.
        out.append(" # unit: ");
        for (const char c : *n->unit) {
          if (c == '\n') out.append("\\n");
          else if (c == '\r') out.append("\\r");
          else out.push_back(c);
        }
      }
      out.push_back('\n');
    }
  }
  return out;
}

std::string to_jsonld(std::span<const HDict> rows) {
  std::string out;
  util::JsonWriter w(out, util::JsonWriter::Style::Pretty);
  // Keys are given in ascending byte order throughout: "@context" before
  // "@graph", "@id" before every "ph:" key, tag names already sorted.
  w.begin_object();
  w.key("@context");
  w.begin_object();
  w.key("entity");
  w.string(kEntityNamespace);
  w.key("ph");
  w.string(kPhNamespace);
  w.key("phIoT");
  w.string(kPhIoTNamespace);
  w.key("xsd");
  w.string(kXsdNamespace);
  w.end_object();
  w.key("@graph");
  w.begin_array();
  TagList tags;
  std::string key;
  for (const HDict& row : rows) {
    const kinds::HRef* id = subject_of(row, tags);
    if (id == nullptr) continue;
    w.begin_object();
    w.key("@id");
    w.string("entity:" + id->val);
    for (const auto& [name, val] : tags) {
      key.assign("ph:").append(*name);
      w.key(key);
      write_jsonld_value(w, *val);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace quillet::codecs::rdf
