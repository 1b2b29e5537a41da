/*
 * Looks up an action's handler by name and runs it on the entity and arguments; an unknown name
 * fails with "unknown action: " and the name.
 */
#include "zelvane/actions.hpp"

#include <fmt/format.h>

namespace zelvane::actions {

std::expected<HGrid, std::string> ActionRegistry::invoke(HDict entity, std::string_view action,
                                                         const HDict& args) const {
  auto it = handlers_.find(std::string(action));
  if (it == handlers_.end()) return std::unexpected(fmt::format("unknown action: {}", action));
  return it->second(std::move(entity), action, args);
}

}  // namespace zelvane::actions
