/*
 * Turns a decoded Trio grid into libraries of defs. Each row with a def tag becomes a Def, grouped
 * under its lib name with a leading "lib:" removed. A later row with the same symbol in the same
 * lib replaces the earlier one. Libraries come out in order of first appearance, each taking
 * version, doc and depends from its row of kind Lib. load_trio only decodes the text and passes
 * the grid on.
 */
#include "quillet/ontology/trio_loader.hpp"

#include "quillet/codecs/trio.hpp"

namespace quillet::ontology::trio_loader {

namespace {

using data::HDict;
using kinds::Kind;

// The text of a Str, a Ref (its id) or a Symbol; nullptr for anything else.
const std::string* name_text(const Kind& v) {
  if (auto* s = v.str()) return s;
  if (auto* r = v.ref()) return &r->val;
  if (auto* y = v.get_if<kinds::Symbol>()) return &y->val;
  return nullptr;
}

const std::string* tag_text(const HDict& rec, std::string_view tag) {
  const Kind* v = rec.get(tag);
  return v ? name_text(*v) : nullptr;
}

std::string str_tag(const HDict& rec, std::string_view tag) {
  const Kind* v = rec.get(tag);
  // Only a Str counts here; a Ref or Symbol under this tag gives an empty string.
  const std::string* s = v ? v->str() : nullptr;
  return s ? *s : std::string();
}

struct Pending {
  TextMap<def::Def> defs;
  const HDict* lib_record = nullptr;
};

}  // namespace

std::vector<std::string> symbol_list(const HDict& rec, std::string_view tag) {
  std::vector<std::string> out;
  const Kind* v = rec.get(tag);
  if (!v) return out;
  // A list keeps its Str, Ref and Symbol items and drops the rest; a single value gives a one-item
  // list.
  if (auto* list = v->list()) {
    for (const auto& item : *list)
      if (auto* s = name_text(item)) out.push_back(*s);
    return out;
  }
  if (auto* s = name_text(*v)) out.push_back(*s);
  return out;
}

std::vector<lib::Lib> libs_from_grid(const data::HGrid& grid) {
  TextMap<Pending> by_lib;
  std::vector<std::string> lib_order;  // first appearance, for a repeatable result
  for (const HDict& row : grid.rows) {
    if (row.empty()) continue;
    const std::string* sym = tag_text(row, "def");
    if (!sym) continue;
    def::Def d;
    d.symbol = *sym;
    if (const std::string* l = tag_text(row, "lib")) {
      // Example: "lib:phIoT" becomes "phIoT". A name without the prefix is kept as is, and a row
      // without lib groups under the empty name.
      d.lib = (l->size() >= 4 && l->compare(0, 4, "lib:") == 0) ? l->substr(4) : *l;
    }
    d.is_ = symbol_list(row, "is");
    d.tag_on = symbol_list(row, "tagOn");
    if (const std::string* of = tag_text(row, "of")) d.of = *of;
    const Kind* m = row.get("mandatory");
    d.mandatory = m && m->is<kinds::Marker>();
    d.doc = str_tag(row, "doc");
    d.tags = row;

    auto [it, fresh] = by_lib.try_emplace(d.lib);
    if (fresh) lib_order.push_back(d.lib);
    Pending& p = it->second;
    // Points into grid.rows, which must outlive the second loop below; with several Lib rows the
    // last wins.
    if (d.kind() == def::DefKind::Lib) p.lib_record = &row;
    std::string key = d.symbol;
    p.defs.insert_or_assign(std::move(key), std::move(d));
  }

  std::vector<lib::Lib> out;
  out.reserve(lib_order.size());
  // Used when a lib has no Lib row, so version, doc and depends come out empty.
  static const HDict kEmpty;
  for (const auto& name : lib_order) {
    Pending& p = by_lib.find(name)->second;
    const HDict& rec = p.lib_record ? *p.lib_record : kEmpty;
    lib::Lib l;
    l.name = name;
    l.version = str_tag(rec, "version");
    l.doc = str_tag(rec, "doc");
    l.depends = symbol_list(rec, "depends");
    l.defs = std::move(p.defs);
    out.push_back(std::move(l));
  }
  return out;
}

std::expected<std::vector<lib::Lib>, OntologyError> load_trio(std::string_view text) {
  // The Trio reader never fails; a value it cannot read becomes a Str.
  data::HGrid grid = codecs::trio::parser::decode_grid(text);
  return libs_from_grid(grid);
}

}  // namespace quillet::ontology::trio_loader
