// The Xeto side of the def namespace over HTTP (all POST under /api):
// specs and spec browse the specs, loadLib and unloadLib change the loaded
// libraries, exportLib answers one as Xeto text, validate checks entity
// dicts against the defs.
#pragma once

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::libs {

awaitable<HandlerResult> handle_specs(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_spec(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_load_lib(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_unload_lib(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_export_lib(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_validate(Request req, AppStatePtr state);

}  // namespace zelvane::ops::libs
