/*
 * Builds and queries one namespace of defs, libraries and Xeto specs. `load_standard` registers
 * the embedded trio libraries as bundled, then loads each bundled Xeto library against a running
 * list of known libraries. `register_lib` feeds the taxonomy and the mandatory, conjunct, tag-on
 * and choice indexes, while `register_spec` files each spec by qualified name and by library.
 * `load_xeto_str` and `unload_lib` change non-bundled libraries at run time and refuse to touch
 * bundled ones. The query methods only read these maps.
 */
#include "quillet/ontology/namespace.hpp"

#include <fmt/core.h>

#include "quillet/embedded.hpp"
#include "quillet/ontology/trio_loader.hpp"
#include "quillet/xeto/bundled.hpp"
#include "quillet/xeto/export.hpp"
#include "quillet/xeto/loader.hpp"

namespace quillet::ontology::namespace_ {

namespace {

std::vector<xeto::loader::KnownLib>::iterator find_known(
    std::vector<xeto::loader::KnownLib>& known, std::string_view name) {
  return std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.name == name; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading and registration

std::expected<DefNamespace, OntologyError> DefNamespace::load_standard() {
  // A trio failure aborts the whole load. A bundled Xeto library that fails is only skipped.
  DefNamespace ns;
  auto libs = trio_loader::load_trio(embedded::defs_trio());
  if (!libs) return std::unexpected(std::move(libs.error()));
  for (auto& l : *libs) {
    // The name is copied first because `l` is moved into `register_lib`.
    std::string name = l.name;
    ns.register_lib(std::move(l));
    ns.set_lib_source(std::move(name), LibSource::Bundled{});
  }
  ns.load_standard_xeto();
  return ns;
}

void DefNamespace::register_lib(lib::Lib lib) {
  // The defs are copied because `lib` itself is moved into `libs` before they are indexed.
  std::vector<def::Def> copies;
  copies.reserve(lib.defs.size());
  for (const auto& [sym, d] : lib.defs) copies.push_back(d);
  std::string name = lib.name;
  libs.insert_or_assign(std::move(name), std::move(lib));

  std::vector<std::string> symbols;
  symbols.reserve(copies.size());
  for (auto& d : copies) {
    taxonomy.add(d.symbol, d.is_);
    if (d.mandatory) mandatory_set.insert(d.symbol);
    // Uses the same dash test as `Def::kind`, but applies it whatever tags the def has.
    if (d.symbol.find('-') != std::string::npos)
      conjuncts.register_(d.symbol, ConjunctIndex::split(d.symbol));
    for (const auto& t : d.tag_on) tag_on_index[t].push_back(d.symbol);
    symbols.push_back(d.symbol);
    std::string key = d.symbol;
    defs.insert_or_assign(std::move(key), std::move(d));
  }

  // Choices after the whole library is in `defs`, so a choice and its
  // options in the same library always meet.
  for (const auto& sym : symbols) {
    auto it = defs.find(sym);
    if (it == defs.end()) continue;
    for (const auto& p : it->second.is_) {
      auto parent = defs.find(p);
      // The parent must already be in `defs`, either from this library or from one registered
      // earlier.
      if (parent != defs.end() && parent->second.kind() == DefKind::Choice)
        choice_index[p].push_back(sym);
    }
  }
}

void DefNamespace::register_spec(Spec spec) {
  std::string qname = spec.qname;
  // Appends the qualified name to its library's list, which keeps registration order for
  // `specs(lib)`.
  lib_specs[spec.lib].push_back(qname);
  spec_map.insert_or_assign(std::move(qname), std::move(spec));
}

void DefNamespace::set_lib_source(std::string name, LibSource source) {
  lib_sources.insert_or_assign(std::move(name), std::move(source));
}

namespace {

// What the Xeto loader needs to know of one registered library.
xeto::loader::KnownLib known_lib(const DefNamespace& ns, const lib::Lib& l) {
  // Names come from both the library's registered specs and its defs.
  xeto::loader::KnownLib k;
  k.name = l.name;
  k.depends = l.depends;
  auto specs = ns.specs(l.name);
  k.names.reserve(specs.size() + l.defs.size());
  for (const auto* s : specs) k.names.push_back(s->name);
  for (const auto& [sym, d] : l.defs) k.names.push_back(sym);
  return k;
}

// The library record of a loaded Xeto library (its specs are registered
// apart); takes over the version, doc and dependencies.
lib::Lib lib_record(std::string name, xeto::loader::LoadedLib& loaded) {
  // Moves version, doc and dependencies out of `loaded`. Its specs are left intact for the caller
  // to register afterwards.
  lib::Lib l;
  l.name = std::move(name);
  l.version = std::move(loaded.version);
  l.doc = std::move(loaded.doc);
  l.depends = std::move(loaded.depends);
  return l;
}

std::vector<xeto::loader::KnownLib> known_libs(const DefNamespace& ns) {
  std::vector<xeto::loader::KnownLib> known;
  known.reserve(ns.libs.size());
  for (const auto& [name, l] : ns.libs) known.push_back(known_lib(ns, l));
  return known;
}

}  // namespace

void DefNamespace::load_standard_xeto() {
  // Described once, then kept up to date as each library registers.
  std::vector<xeto::loader::KnownLib> known = known_libs(*this);
  for (const auto& entry : xeto::bundled::bundled_libs()) {
    auto loaded = xeto::loader::load_xeto_source(entry.source, entry.name, known);
    if (!loaded) continue;  // a standard library that does not load is skipped
    std::string name(entry.name);
    // A library already registered, for example from the trio, keeps its def record; only its
    // specs are added.
    if (libs.find(name) == libs.end()) register_lib(lib_record(name, *loaded));
    for (auto& s : loaded->specs) register_spec(std::move(s));
    set_lib_source(name, LibSource::Bundled{});

    // The entry is refreshed so that later bundled libraries see this library's new spec names.
    // The lookup always succeeds, since the library either existed or was just registered.
    auto k = known_lib(*this, libs.find(name)->second);
    if (auto it = find_known(known, name); it != known.end())
      *it = std::move(k);
    else
      known.push_back(std::move(k));
  }
}

std::expected<std::vector<std::string>, xeto::XetoError> DefNamespace::load_xeto_str(
    std::string_view source, std::string_view lib_name) {
  // A library carried in the module is never replaced at run time: its
  // record, specs and origin would be lost, and it could then be unloaded.
  if (auto src = lib_sources.find(lib_name); src != lib_sources.end() && src->second.is_bundled())
    return std::unexpected(
        xeto::XetoError::load(fmt::format("cannot replace bundled library '{}'", lib_name)));

  auto known = known_libs(*this);
  auto loaded = xeto::loader::load_xeto_source(source, lib_name, known);
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  std::vector<std::string> qnames;
  qnames.reserve(loaded->specs.size());
  // The names are collected before the specs are moved into `spec_map`, so they can still be
  // returned.
  for (const auto& s : loaded->specs) qnames.push_back(s.qname);

  // A qualified name that another library already holds ("x::p::Q" is both
  // `p::Q` of x and `Q` of x::p) is refused: registering it would replace
  // that library's spec.
  for (const auto& q : qnames) {
    auto other = spec_map.find(q);
    if (other != spec_map.end() && other->second.lib != lib_name)
      return std::unexpected(xeto::XetoError::load(fmt::format(
          "spec '{}' of library '{}' is already defined by library '{}'", q, lib_name,
          other->second.lib)));
  }

  // A reload replaces the library's specs as a whole: drop the earlier ones
  // so that none is listed twice and none of the old source lingers.
  if (auto old = lib_specs.find(lib_name); old != lib_specs.end()) {
    for (const auto& q : old->second) spec_map.erase(q);
    lib_specs.erase(old);
  }

  // The earlier specs are already gone, so the record and the new specs replace the old library as
  // a whole.
  register_lib(lib_record(std::string(lib_name), *loaded));
  for (auto& s : loaded->specs) register_spec(std::move(s));
  // Stores the source text. This marks the library as loaded from Xeto rather than bundled, so it
  // may be replaced or unloaded later.
  set_lib_source(std::string(lib_name), LibSource::Xeto{std::string(source)});
  return qnames;
}

std::expected<void, std::string> DefNamespace::unload_lib(std::string_view name) {
  // The dependency check comes first. A library that others depend on is refused even if it is
  // also bundled.
  for (const auto& [other, l] : libs) {
    if (other == name) continue;
    for (const auto& dep : l.depends)
      if (dep == name)
        return std::unexpected(
            fmt::format("cannot unload '{}': library '{}' depends on it", name, other));
  }
  if (auto src = lib_sources.find(name); src != lib_sources.end() && src->second.is_bundled())
    return std::unexpected(fmt::format("cannot unload bundled library '{}'", name));

  if (auto it = lib_specs.find(name); it != lib_specs.end()) {
    for (const auto& q : it->second) spec_map.erase(q);
    lib_specs.erase(it);
  }
  // Removes every def whose `lib` field equals `name`.
  std::erase_if(defs, [&](const auto& kv) { return kv.second.lib == name; });
  if (auto it = libs.find(name); it != libs.end()) libs.erase(it);
  if (auto it = lib_sources.find(name); it != lib_sources.end()) lib_sources.erase(it);
  // Drops the taxonomy's cached answers after the defs change.
  taxonomy.clear_cache();
  return {};
}

std::expected<std::string, std::string> DefNamespace::export_lib_xeto(std::string_view name) const {
  auto it = libs.find(name);
  if (it == libs.end()) return std::unexpected(fmt::format("library '{}' not found", name));
  const lib::Lib& l = it->second;
  std::vector<const Spec*> list = specs(name);
  // A def library names its dependencies by their library records
  // ("lib:ph"); the pragma names libraries, as the loader reads them.
  std::vector<std::string> depends;
  depends.reserve(l.depends.size());
  for (const auto& d : l.depends)
    depends.push_back(d.starts_with("lib:") && !l.defs.empty() ? d.substr(4) : d);
  return xeto::export_::export_lib(l.name, l.version, l.doc, depends,
                                   std::span<const Spec* const>(list.data(), list.size()));
}

// ---------------------------------------------------------------------------
// Queries

const def::Def* DefNamespace::get_def(std::string_view symbol) const {
  auto it = defs.find(symbol);
  return it == defs.end() ? nullptr : &it->second;
}

const lib::Lib* DefNamespace::get_lib(std::string_view name) const {
  auto it = libs.find(name);
  return it == libs.end() ? nullptr : &it->second;
}

bool DefNamespace::contains(std::string_view symbol) const { return defs.find(symbol) != defs.end(); }

bool DefNamespace::is_a(std::string_view name, std::string_view supertype) const {
  return taxonomy.is_subtype(name, supertype);
}

std::vector<std::string> DefNamespace::subtypes(std::string_view name) const {
  return taxonomy.subtypes_of(name);
}

std::vector<std::string> DefNamespace::supertypes(std::string_view name) const {
  return taxonomy.supertypes_of(name);
}

TagSet DefNamespace::mandatory_tags(std::string_view name) const {
  return taxonomy.mandatory_tags(name, mandatory_set);
}

// Gathers the tag-on entries of the type itself and of every supertype.
TagSet DefNamespace::tags_for(std::string_view name) const {
  TagSet out;
  auto add = [&](std::string_view type) {
    auto it = tag_on_index.find(type);
    if (it == tag_on_index.end()) return;
    for (const auto& t : it->second) out.insert(t);
  };
  add(name);
  for (const auto& s : supertypes(name)) add(s);
  return out;
}

// An unknown def gives an empty list. A def with `of` lists all subtypes of that target. Otherwise
// it uses the options indexed when the choice was registered.
std::vector<std::string> DefNamespace::choices(std::string_view name) const {
  const def::Def* d = get_def(name);
  if (!d) return {};
  if (d->of) return taxonomy.all_subtypes(*d->of);
  auto it = choice_index.find(name);
  return it == choice_index.end() ? std::vector<std::string>{} : it->second;
}

// With no library, returns every spec in map order. With a library, returns its specs in
// registration order and skips names no longer in `spec_map`. An unknown library gives an empty
// list.
std::vector<const DefNamespace::Spec*> DefNamespace::specs(std::optional<std::string_view> lib) const {
  std::vector<const Spec*> out;
  if (!lib) {
    out.reserve(spec_map.size());
    for (const auto& [q, s] : spec_map) out.push_back(&s);
    return out;
  }
  auto it = lib_specs.find(*lib);
  if (it == lib_specs.end()) return out;
  out.reserve(it->second.size());
  for (const auto& q : it->second)
    if (auto s = spec_map.find(q); s != spec_map.end()) out.push_back(&s->second);
  return out;
}

const DefNamespace::Spec* DefNamespace::get_spec(std::string_view qname) const {
  auto it = spec_map.find(qname);
  return it == spec_map.end() ? nullptr : &it->second;
}

}  // namespace quillet::ontology::namespace_
