// The connectors' logger, "zelvane::connector". It shares the default
// logger's sinks and level unless the host registered its own logger of that
// name. Nothing secret (passwords, tokens) is ever written to it.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace zelvane::connector::detail {

std::shared_ptr<spdlog::logger> log();

}  // namespace zelvane::connector::detail
