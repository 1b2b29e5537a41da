// Qualifies the type names written in a Xeto library: own library first,
// then its declared dependencies, then sys, then any other library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillet::xeto::resolver {

class XetoResolver {
 public:
  XetoResolver() = default;

  // Takes over the library's names and dependencies, replacing whatever was
  // held for that name.
  void add_lib(std::string name, std::unordered_set<std::string> names,
               std::vector<std::string> depends);

  // The qualified name of `name` written in library `lib`, or none.
  std::optional<std::string> resolve(std::string_view name, std::string_view lib) const;

 private:
  // Library name -> every name it defines.  Ordered by library name so that
  // the search over all libraries is repeatable.
  std::map<std::string, std::unordered_set<std::string>, std::less<>> lib_names;
  std::map<std::string, std::vector<std::string>, std::less<>> lib_depends;
};

}  // namespace quillet::xeto::resolver
