// The "/api" route table. Routes are registered in the order of the server's
// published table; ops that are not served yet register nothing, so their
// paths answer 404 (see the list at the end of this file).
#include "zelvane/ops/about.hpp"
#include "zelvane/ops/changes.hpp"
#include "zelvane/ops/defs.hpp"
#include "zelvane/ops/formats.hpp"
#include "zelvane/ops/graph.hpp"
#include "zelvane/ops/his.hpp"
#include "zelvane/ops/libs.hpp"
#include "zelvane/ops/nav.hpp"
#include "zelvane/ops/ops_handler.hpp"
#include "zelvane/ops/point_write.hpp"
#include "zelvane/ops/rdf.hpp"
#include "zelvane/ops/read.hpp"
#include "zelvane/ops/route.hpp"
#include "zelvane/ops/watch.hpp"

namespace zelvane::ops {

void configure(RouteTable& table) {
  auto api = table.scope("/api");
  api.get("/about", about::handle)
      .get("/ops", ops_handler::handle)
      .get("/formats", formats::handle)
      .post("/read", read::handle)
      .post("/changes", changes::handle)
      .post("/nav", nav::handle)
      .post("/defs", defs::handle_defs)
      .post("/libs", defs::handle_libs, BodyMode::None)
      .post("/watchSub", watch::handle_sub)
      .post("/watchPoll", watch::handle_poll)
      .post("/watchUnsub", watch::handle_unsub)
      .post("/pointWrite", point_write::handle)
      .post("/hisRead", his::handle_read)
      .post("/hisWrite", his::handle_write)
      // invokeAction (POST, write)
      .post("/specs", libs::handle_specs)
      .post("/spec", libs::handle_spec)
      .post("/loadLib", libs::handle_load_lib)
      .post("/unloadLib", libs::handle_unload_lib)
      .post("/exportLib", libs::handle_export_lib)
      .post("/validate", libs::handle_validate)
      // export (POST, read), import (POST, write)
      .get("/rdf/turtle", rdf::handle_turtle)
      .get("/rdf/jsonld", rdf::handle_jsonld)
      .post("/close", about::handle_close, BodyMode::None);
  // "/api/system": status (GET), backup, restore (POST), all admin.
  // "/api/federation": status (GET), sync and sync/{name} (POST, write).
  api.scope("/graph")
      .post("/flow", graph::handle_flow)
      .post("/edges", graph::handle_edges)
      .post("/tree", graph::handle_tree)
      .post("/neighbors", graph::handle_neighbors)
      .post("/path", graph::handle_path)
      .get("/stats", graph::handle_stats);
}

}  // namespace zelvane::ops
