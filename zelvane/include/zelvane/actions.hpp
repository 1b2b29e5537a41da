// The server's actions: action name -> handler. The builder creates the
// registry empty and nothing in the system adds to it, so a running server
// answers every action name with "unknown action: {}".
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillet/data/grid.hpp"

namespace zelvane::actions {

using quillet::data::HDict;
using quillet::data::HGrid;

// Called with a copy of the target entity, the action name and the args
// (the invokeAction request row); answers a grid or an error text. Shared by
// every worker, so it must be callable from several threads at once.
using ActionHandler =
    std::function<std::expected<HGrid, std::string>(HDict entity, std::string_view action,
                                                    const HDict& args)>;

class ActionRegistry {
 public:
  ActionRegistry() = default;

  // The handler's answer, or "unknown action: {}" for a name that is not
  // registered (names compare exactly).
  std::expected<HGrid, std::string> invoke(HDict entity, std::string_view action,
                                           const HDict& args) const;

  std::size_t size() const { return handlers_.size(); }
  bool empty() const { return handlers_.empty(); }

 private:
  std::unordered_map<std::string, ActionHandler> handlers_;
};

}  // namespace zelvane::actions
