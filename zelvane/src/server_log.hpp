// The server's loggers, one per module path ("zelvane::app",
// "zelvane::ops::about", ...). Each shares the default logger's sinks and
// level unless the host registered its own logger of that name. Nothing
// secret (passwords, tokens, SCRAM data) is ever written to them.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace zelvane::detail {

std::shared_ptr<spdlog::logger> server_logger(const char* target);

}  // namespace zelvane::detail
