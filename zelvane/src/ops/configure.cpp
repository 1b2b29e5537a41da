// The "/api" route table. Routes are registered in the order of the server's
// published table; ops that are not served yet register nothing, so their
// paths answer 404 (see the list at the end of this file).
#include "zelvane/ops/about.hpp"
#include "zelvane/ops/changes.hpp"
#include "zelvane/ops/formats.hpp"
#include "zelvane/ops/nav.hpp"
#include "zelvane/ops/ops_handler.hpp"
#include "zelvane/ops/read.hpp"
#include "zelvane/ops/route.hpp"

namespace zelvane::ops {

void configure(RouteTable& table) {
  auto api = table.scope("/api");
  api.get("/about", about::handle)
      .get("/ops", ops_handler::handle)
      .get("/formats", formats::handle)
      .post("/read", read::handle)
      .post("/changes", changes::handle)
      .post("/nav", nav::handle)
      // defs, libs (POST, read): namespace ops
      // watchSub, watchPoll, watchUnsub (POST, read)
      // pointWrite (POST, write), hisRead (POST, read), hisWrite (POST, write)
      // invokeAction (POST, write)
      // specs, spec, loadLib, unloadLib, exportLib, validate (POST)
      // export (POST, read), import (POST, write)
      // rdf/turtle, rdf/jsonld (GET, read)
      .post("/close", about::handle_close, BodyMode::None);
  // "/api/system": status (GET), backup, restore (POST), all admin.
  // "/api/federation": status (GET), sync and sync/{name} (POST, write).
  // "/api/graph": flow, edges, tree, neighbors, path (POST), stats (GET).
}

}  // namespace zelvane::ops
