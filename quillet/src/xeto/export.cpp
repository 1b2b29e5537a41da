// Xeto exporter.
#include "quillet/xeto/export.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace quillet::xeto::export_ {

namespace {

// "ph::Site" gives "Site". rfind takes the last "::", so "a::b::C" gives "C". Text without "::" is
// returned whole.
std::string_view after_last_colons(std::string_view s) {
  const size_t p = s.rfind("::");
  return p == std::string_view::npos ? s : s.substr(p + 2);
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out += escape_xeto_str(s);
  out.push_back('"');
}

// The type written after a name: the last part of the qualified name, or
// `Obj` when there is none.
void append_type(std::string& out, const std::optional<std::string>& type) {
  if (type)
    out += after_last_colons(*type);
  else
    out += "Obj";
}

// `open`, the items joined by ", ", and ">"; nothing for no items.
void append_meta_list(std::string& out, std::string_view open,
                      const std::vector<std::string>& items) {
  // With open " <" and items abstract and maxVal: 5, this writes " <abstract, maxVal: 5>".
  if (items.empty()) return;
  out += open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out.push_back('>');
}

// Whether `s` reads back as one name: identifiers joined by ".", with at most
// one "::" part at the end (the form of `of:Vav` or `of:ph::Site`).
bool is_plain_name(std::string_view s) {
  // "ph.points" and "ph::Site" pass. "a::b::c" fails at the second "::", "a::b.c" fails at the dot
  // after "::", and "a." and the empty string fail because an identifier is still expected at the
  // end.
  bool seen_colons = false;
  bool need_ident = true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (need_ident) {
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
      need_ident = false;
      ++i;
    } else if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9')) {
      ++i;
    } else if (c == '.' && !seen_colons) {
      need_ident = true;
      ++i;
    } else if (c == ':' && i + 1 < s.size() && s[i + 1] == ':' && !seen_colons) {
      seen_colons = true;
      need_ident = true;
      i += 2;
    } else {
      return false;
    }
  }
  return !need_ident;
}

template <class SpecRange, class Get>
std::string export_lib_impl(std::string_view version, std::string_view doc,
                            std::span<const std::string> depends, const SpecRange& specs,
                            Get get) {
  // Writes the library header, then each spec followed by one extra line break, so specs are
  // separated by a blank line.
  std::string out = "pragma: Lib <\n";
  if (!doc.empty()) {
    out += "  doc: ";
    append_quoted(out, doc);
    out.push_back('\n');
  }
  out += "  version: ";
  append_quoted(out, version);
  out.push_back('\n');
  if (!depends.empty()) {
    out += "  depends: {\n";
    for (const std::string& d : depends) {
      out += "    { lib: ";
      append_quoted(out, d);
      out += " }\n";
    }
    out += "  }\n";
  }
  out += ">\n\n";
  for (const auto& s : specs) {
    out += export_spec(get(s));
    out.push_back('\n');
  }
  return out;
}

}  // namespace

// Escapes exactly the four escapes the lexer decodes (backslash, quote, newline, tab). Every other
// byte is copied as it is.
std::string escape_xeto_str(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A marker becomes the bare name, so abstract stays "abstract". Booleans and strings are written
// as true or false and as quoted text. Any other kind uses its display form.
std::string format_meta_tag(std::string_view name, const kinds::Kind& value) {
  if (value.is<kinds::Marker>()) return std::string(name);
  if (const bool* b = value.get_if<bool>()) return fmt::format("{}: {}", name, *b ? "true" : "false");
  if (const std::string* s = value.str()) {
    std::string out(name);
    out += ": ";
    append_quoted(out, *s);
    return out;
  }
  return fmt::format("{}: {}", name, kinds::display(value));
}

// A slot is written in one of three forms: a marker as "name" or "name?", a query as "name:
// Query<of:..., via:\"...\">", or a typed slot as "name: Type? <tags>". A default value follows in
// any form. Children go in a brace block indented two more spaces, with their own lines four
// spaces deeper.
void export_slot(std::string& out, const spec::Slot& slot, size_t indent) {
  out.append(indent, ' ');
  if (slot.is_marker) {
    out += slot.name;
    if (slot.is_maybe()) out.push_back('?');
  } else if (slot.is_query) {
    out += slot.name;
    out += ": Query";
    std::vector<std::string> parts;
    // A plain name is written bare; any other text is quoted, which reads
    // back as the same text (a name and a quoted text both give a Str).
    if (const kinds::Kind* of = slot.meta.get("of"); of && of->str()) {
      const std::string& t = *of->str();
      parts.push_back(is_plain_name(t) ? "of:" + t : "of:\"" + escape_xeto_str(t) + "\"");
    }
    // Written between quotes, so escaped: the text must read back.
    if (const kinds::Kind* via = slot.meta.get("via"); via && via->str())
      parts.push_back("via:\"" + escape_xeto_str(*via->str()) + "\"");
    if (const kinds::Kind* inv = slot.meta.get("inverse"); inv && inv->str())
      parts.push_back("inverse:\"" + escape_xeto_str(*inv->str()) + "\"");
    append_meta_list(out, "<", parts);
  } else {
    out += slot.name;
    out += ": ";
    append_type(out, slot.type_ref);
    if (slot.is_maybe()) out.push_back('?');
    std::vector<std::string> tags;
    for (const auto& [k, v] : slot.meta) {
      // These keys are left out of the typed slot's tag list.
      if (k == "of" || k == "via" || k == "maybe" || k == "inverse") continue;
      tags.push_back(format_meta_tag(k, v));
    }
    append_meta_list(out, " <", tags);
  }
  if (slot.default_val) {
    out.push_back(' ');
    // Text defaults are quoted so they read back as strings. Other kinds use their display form.
    if (const std::string* s = slot.default_val->str())
      append_quoted(out, *s);
    else
      kinds::display_to(out, *slot.default_val);
  }
  out.push_back('\n');
  if (!slot.children.empty()) {
    out.append(indent, ' ');
    out += "  {\n";
    for (const spec::Slot& c : slot.children) export_slot(out, c, indent + 4);
    out.append(indent, ' ');
    out += "  }\n";
  }
}

std::string export_spec(const spec::Spec& s) {
  std::string out;
  if (!s.doc.empty()) {
    // Each doc line becomes a "// " comment. "a\nb" gives two comment lines, and a trailing line
    // break gives a last empty "// " line.
    size_t start = 0;
    for (;;) {
      const size_t nl = s.doc.find('\n', start);
      out += "// ";
      out.append(s.doc, start, nl == std::string::npos ? std::string::npos : nl - start);
      out.push_back('\n');
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  out += s.name;
  out += ": ";
  append_type(out, s.base);
  std::vector<std::string> tags;
  if (s.is_abstract) tags.emplace_back("abstract");
  for (const auto& [k, v] : s.meta)
    if (k != "abstract") tags.push_back(format_meta_tag(k, v));
  append_meta_list(out, " <", tags);
  if (!s.slots.empty()) {
    out += " {\n";
    for (const spec::Slot& slot : s.slots) export_slot(out, slot, 2);
    out += "}\n";
  } else {
    out.push_back('\n');
  }
  return out;
}

// The name is not written. The lambda adapts each element to a spec reference so both overloads
// share one body.
std::string export_lib(std::string_view /*name*/, std::string_view version, std::string_view doc,
                       std::span<const std::string> depends, std::span<const spec::Spec> specs) {
  return export_lib_impl(version, doc, depends, specs,
                         [](const spec::Spec& s) -> const spec::Spec& { return s; });
}

std::string export_lib(std::string_view /*name*/, std::string_view version, std::string_view doc,
                       std::span<const std::string> depends,
                       std::span<const spec::Spec* const> specs) {
  return export_lib_impl(version, doc, depends, specs,
                         [](const spec::Spec* s) -> const spec::Spec& { return *s; });
}

}  // namespace quillet::xeto::export_
