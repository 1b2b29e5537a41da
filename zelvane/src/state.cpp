/*
 * Builds the shared AppState and supplies server_logger, which returns the spdlog logger already
 * registered under a name or registers one that uses the default logger's sinks.
 */
#include "zelvane/state.hpp"

#include "server_log.hpp"

namespace zelvane::state {

// watches and his_store start empty, and uptime is counted from this construction.
AppState::AppState(SharedGraph g, DefNamespace ns, auth::AuthManager a,
                   actions::ActionRegistry acts, federation::Federation fed)
    : graph(std::move(g)),
      namespace_(std::move(ns)),
      auth(std::move(a)),
      watches(),
      actions(std::move(acts)),
      his_store(),
      federation(std::move(fed)),
      started_at(std::chrono::steady_clock::now()) {}

}  // namespace zelvane::state

namespace zelvane::detail {

std::shared_ptr<spdlog::logger> server_logger(const char* target) {
  if (auto existing = spdlog::get(target)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto made = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
  try {
    // Registers the logger and applies spdlog's global settings to it.
    spdlog::initialize_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return made;
}

}  // namespace zelvane::detail
