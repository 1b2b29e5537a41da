// Xeto specs and slots.
#include "quillet/xeto/spec.hpp"

#include <fmt/format.h>

#include "quillet/xeto/ast.hpp"

namespace quillet::xeto::spec {

std::vector<std::string_view> Spec::markers() const {
  // Names of marker slots, in slot order. The views point into this Spec's slots and last only
  // while those strings do.
  std::vector<std::string_view> out;
  for (const Slot& s : slots)
    if (s.is_marker) out.push_back(s.name);
  return out;
}

std::vector<std::string_view> Spec::mandatory_markers() const {
  std::vector<std::string_view> out;
  // Markers flagged maybe, such as a "site?" slot, are left out.
  for (const Slot& s : slots)
    if (s.is_marker && !s.is_maybe()) out.push_back(s.name);
  return out;
}

Slot slot_from_def(const ast::SlotDef& d) {
  // Copies the definition and recurses through its children, so the whole slot tree is duplicated.
  Slot s;
  s.name = d.name;
  s.type_ref = d.type_ref;
  s.is_marker = d.is_marker;
  s.is_query = d.is_query;
  s.meta = d.meta;
  s.default_val = d.default_val;
  s.children.reserve(d.children.size());
  for (const ast::SlotDef& c : d.children) s.children.push_back(slot_from_def(c));
  return s;
}

Spec spec_from_def(const ast::SpecDef& d, std::string_view lib) {
  Spec s;
  s.qname = fmt::format("{}::{}", lib, d.name);
  s.name = d.name;
  s.lib = std::string(lib);
  s.base = d.type_ref;
  s.doc = d.doc;
  s.meta = d.meta;
  // A spec is abstract when its meta has the abstract tag at all, whatever its value.
  s.is_abstract = d.meta.has("abstract");
  s.slots.reserve(d.slots.size());
  for (const ast::SlotDef& c : d.slots) s.slots.push_back(slot_from_def(c));
  return s;
}

Slot slot_from_def(ast::SlotDef&& d) {
  Slot s;
  s.name = std::move(d.name);
  s.type_ref = std::move(d.type_ref);
  s.is_marker = d.is_marker;
  s.is_query = d.is_query;
  s.meta = std::move(d.meta);
  s.default_val = std::move(d.default_val);
  s.children.reserve(d.children.size());
  for (ast::SlotDef& c : d.children) s.children.push_back(slot_from_def(std::move(c)));
  return s;
}

Spec spec_from_def(ast::SpecDef&& d, std::string_view lib) {
  Spec s;
  // The qname is built from d.name before that string is moved out on the next line.
  s.qname = fmt::format("{}::{}", lib, d.name);
  s.name = std::move(d.name);
  s.lib = std::string(lib);
  s.base = std::move(d.type_ref);
  s.doc = std::move(d.doc);
  // Read before the meta is moved on the next line; in the other order the test would see a
  // moved-from meta.
  s.is_abstract = d.meta.has("abstract");
  s.meta = std::move(d.meta);
  s.slots.reserve(d.slots.size());
  for (ast::SlotDef& c : d.slots) s.slots.push_back(slot_from_def(std::move(c)));
  return s;
}

}  // namespace quillet::xeto::spec
