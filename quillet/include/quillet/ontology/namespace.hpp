// The def namespace: the registered def libraries with their defs, the
// is-taxonomy and the indexes built from them, and the Xeto specs registered
// per library.
//
// The namespace has no lock of its own.  A holder that shares it between
// threads keeps it behind a reader-writer lock: loading, registering and
// unloading under the write lock; queries, fit checks and validation under
// the read lock.  The one interior lock guards the taxonomy's cache of
// mandatory tags, which readers fill.
//
// (`namespace` is a keyword, hence the C++ namespace `namespace_`.)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "quillet/ontology/conjunct.hpp"
#include "quillet/ontology/def.hpp"
#include "quillet/ontology/error.hpp"
#include "quillet/ontology/hash.hpp"
#include "quillet/ontology/lib.hpp"
#include "quillet/ontology/taxonomy.hpp"
#include "quillet/ontology/validation.hpp"
#include "quillet/xeto/lexer.hpp"
#include "quillet/xeto/spec.hpp"

namespace quillet::ontology::namespace_ {

// Where a library of a namespace came from.
class LibSource {
 public:
  // Carried in the module (a standard def or Xeto library); cannot be unloaded.
  struct Bundled {
    friend bool operator==(const Bundled&, const Bundled&) = default;
  };
  // Loaded at run time from this Xeto source text.
  struct Xeto {
    std::string source;
    friend bool operator==(const Xeto&, const Xeto&) = default;
  };

  LibSource() = default;  // Bundled
  LibSource(Bundled b) : value(b) {}             // NOLINT: implicit by design
  LibSource(Xeto x) : value(std::move(x)) {}     // NOLINT: implicit by design

  bool is_bundled() const { return value.index() == 0; }
  bool is_xeto() const { return value.index() == 1; }
  // The source text of a run-time library, else nullptr.
  const std::string* xeto_source() const {
    auto* x = std::get_if<Xeto>(&value);
    return x ? &x->source : nullptr;
  }

  std::variant<Bundled, Xeto> value;

  friend bool operator==(const LibSource&, const LibSource&) = default;
};

class DefNamespace {
 public:
  using Spec = xeto::spec::Spec;

  // Every registered def by symbol; a later def of a symbol replaces the
  // earlier one, whatever its library.
  TextMap<def::Def> defs;
  // Every registered library by name; each keeps its own copy of its defs.
  TextMap<lib::Lib> libs;
  TaxonomyTree taxonomy;
  ConjunctIndex conjuncts;
  // Symbols of the registered defs marked mandatory.
  TextSet mandatory_set;
  // Entity type -> symbols of the defs whose `tagOn` names it.
  TextMap<std::vector<std::string>> tag_on_index;
  // Choice symbol -> symbols of the defs directly under it.
  TextMap<std::vector<std::string>> choice_index;
  // Every registered Xeto spec by qualified name ("ph::Ahu").
  TextMap<Spec> spec_map;
  // Library name -> qualified names registered for it, in registration order.
  TextMap<std::vector<std::string>> lib_specs;
  // Library name -> where it came from.
  TextMap<LibSource> lib_sources;

  // An empty namespace.
  DefNamespace() = default;

  // A namespace holding the standard def libraries (ph, phScience, phIoT,
  // phIct) and the standard Xeto libraries that load, all Bundled.  The
  // carried texts are parsed afresh on each call.
  static std::expected<DefNamespace, OntologyError> load_standard();

  // ---- registration (exclusive access) ----
  void register_lib(lib::Lib lib);
  void register_spec(Spec spec);
  void set_lib_source(std::string name, LibSource source);

  // Loads one Xeto library from source under `lib_name` and returns the
  // qualified names of its specs in source order.  Reloading a library
  // loaded from Xeto replaces its specs; a name that belongs to a bundled
  // library is refused.  On error the namespace is unchanged.
  std::expected<std::vector<std::string>, xeto::XetoError> load_xeto_str(
      std::string_view source, std::string_view lib_name);

  // Removes a library, its specs and the defs it owns.  Fails when another
  // library depends on it or when it is bundled; an unknown name succeeds.
  std::expected<void, std::string> unload_lib(std::string_view name);

  // ---- queries (shared access) ----
  // The Xeto text of a registered library; "library '{}' not found" else.
  std::expected<std::string, std::string> export_lib_xeto(std::string_view name) const;

  const def::Def* get_def(std::string_view symbol) const;
  const lib::Lib* get_lib(std::string_view name) const;
  bool contains(std::string_view symbol) const;
  bool is_a(std::string_view name, std::string_view supertype) const;
  std::vector<std::string> subtypes(std::string_view name) const;
  std::vector<std::string> supertypes(std::string_view name) const;
  TagSet mandatory_tags(std::string_view name) const;
  TagSet tags_for(std::string_view name) const;
  std::vector<std::string> choices(std::string_view name) const;
  // Every spec (map order) without a library; with one, its specs in
  // registration order.  Pointers stay valid while the namespace is unchanged.
  std::vector<const Spec*> specs(std::optional<std::string_view> lib = std::nullopt) const;
  const Spec* get_spec(std::string_view qname) const;

  // ---- fit checks and validation (shared access) ----
  // Whether the entity has a tag of every mandatory tag of the type; true
  // when the type has none (names that are no defs included).
  bool fits(const data::HDict& entity, std::string_view type_name) const;
  // One MissingMarker per mandatory tag of the type that the entity lacks.
  std::vector<FitIssue> fits_explain(const data::HDict& entity, std::string_view type_name) const;
  // For each Marker tag that names a def, one "missing_marker" issue per
  // mandatory tag of that def the entity lacks.
  std::vector<ValidationIssue> validate_entity(const data::HDict& entity) const;

  // Number of registered defs.
  size_t len() const { return defs.size(); }

 private:
  void load_standard_xeto();
};

}  // namespace quillet::ontology::namespace_

namespace quillet::ontology {
using namespace_::DefNamespace;
using namespace_::LibSource;
}  // namespace quillet::ontology
