// The standard Xeto libraries carried in the module.
#include "quillet/xeto/bundled.hpp"

#include "quillet/embedded.hpp"

namespace quillet::xeto::bundled {

std::vector<StandardXetoLib> bundled_libs() {
  struct Row {
    std::string_view name;
    std::string_view dep1;
    std::string_view dep2;
  };
  // An empty dependency view means "none", so each library gets zero to two dependencies. Every
  // library is listed after the libraries it depends on.
  static const Row rows[] = {
      {"sys", {}, {}},
      {"sys.api", "sys", {}},
      {"sys.comp", "sys", {}},
      {"sys.files", "sys", {}},
      {"sys.template", "sys", {}},
      {"ph", "sys", {}},
      {"ph.attrs", "ph", {}},
      {"ph.equips", "ph", {}},
      {"ph.examples", "ph", {}},
      {"ph.points", "ph", {}},
      {"ph.points.elec", "ph", "ph.points"},
      {"ph.protocols", "ph", {}},
  };
  std::vector<StandardXetoLib> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    std::vector<std::string_view> depends;
    if (!r.dep1.empty()) depends.push_back(r.dep1);
    if (!r.dep2.empty()) depends.push_back(r.dep2);
    // The library's source text comes from the embedded data under the same name.
    out.push_back(StandardXetoLib{r.name, embedded::xeto_source(r.name), std::move(depends)});
  }
  return out;
}

}  // namespace quillet::xeto::bundled
