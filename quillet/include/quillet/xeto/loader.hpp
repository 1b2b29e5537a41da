// Xeto loader: reads the source text of one Xeto library, under a name given
// by the caller, into the library's header fields and its resolved specs.
//
// How the def namespace calls it
// ------------------------------
// The loader never touches the namespace: the caller describes every library
// it has registered as a `KnownLib` and registers what comes back.
//
//   std::vector<xeto::loader::KnownLib> known;
//   for (each registered Lib L, in the namespace's map order) {
//     KnownLib k;
//     k.name = L.name;
//     k.depends = L.depends;                    // copied as stored
//     for (const Spec* s : specs(L.name)) k.names.push_back(s->name);   // Spec::name, not qname
//     for (const auto& [sym, def] : L.defs) k.names.push_back(sym);     // def symbols
//     known.push_back(std::move(k));
//   }
//   auto r = xeto::loader::load_xeto_source(source, lib_name, known);
//   if (!r) return std::unexpected(r.error());   // XetoError, namespace unchanged
//   // r->name == lib_name; r->version, r->doc, r->depends fill a `Lib` with no
//   // defs; r->specs are the library's specs in source order, each with
//   // qname "{lib_name}::{name}", ready for register_spec.
//
// `known` is also the set of registered library names that a pragma's
// `depends` is checked against ("library '{}' depends on '{}' which is not
// loaded").  A later entry of `known` with the same name replaces an earlier
// one.  The library being loaded may appear in `known` (a reload): its entry
// is replaced by the new source's names, so it resolves against those only.
//
// The standard libraries: for each entry of `xeto::bundled::bundled_libs()`,
// in order, call load_xeto_source(entry.source, entry.name, known) and skip
// the entry on error; `known` should describe the namespace as built so far
// (ph.equips loads before ph.protocols, and ph.protocols then sees it).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/xeto/lexer.hpp"
#include "quillet/xeto/spec.hpp"

namespace quillet::xeto::loader {

// One library already registered in the namespace, as the loader needs it.
struct KnownLib {
  std::string name;
  // Its declared dependencies, in declared order (as stored in the Lib).
  std::vector<std::string> depends;
  // Every name it defines: the `name` of each of its specs and the symbol of
  // each of its defs.
  std::vector<std::string> names;
};

// A loaded library: the fields of its `Lib` (it has no defs) and its specs.
struct LoadedLib {
  std::string name;     // the name given by the caller, never the pragma's
  std::string version;  // the pragma's version ("" when it gives none); "0.0.0" without pragma
  std::string doc;      // the pragma's doc, or empty
  std::vector<std::string> depends;  // the pragma's depends, or empty
  std::vector<spec::Spec> specs;     // in source order
};

// Whether a library name can be used: not empty, and without spaces, line
// breaks or other control characters.
bool valid_lib_name(std::string_view name);

// Parses, checks the declared dependencies against `known` and builds the
// specs with their base and top-level slot types resolved.  Errors: the
// lexer's and parser's `XetoError::Parse`, unchanged; `XetoError::Load` for
// an invalid library name ("invalid library name: {}" with the name quoted),
// two specs of one name ("duplicate spec '{}' in library '{}'") and a
// dependency that is not in `known`.
std::expected<LoadedLib, XetoError> load_xeto_source(std::string_view source,
                                                     std::string_view lib_name,
                                                     std::span<const KnownLib> known);

}  // namespace quillet::xeto::loader
