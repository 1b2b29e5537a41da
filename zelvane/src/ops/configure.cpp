// The "/api" route table. Routes are registered in the order of the server's
// published table.
#include "zelvane/ops/about.hpp"
#include "zelvane/ops/changes.hpp"
#include "zelvane/ops/data.hpp"
#include "zelvane/ops/defs.hpp"
#include "zelvane/ops/federation.hpp"
#include "zelvane/ops/formats.hpp"
#include "zelvane/ops/graph.hpp"
#include "zelvane/ops/his.hpp"
#include "zelvane/ops/invoke.hpp"
#include "zelvane/ops/libs.hpp"
#include "zelvane/ops/nav.hpp"
#include "zelvane/ops/ops_handler.hpp"
#include "zelvane/ops/point_write.hpp"
#include "zelvane/ops/rdf.hpp"
#include "zelvane/ops/read.hpp"
#include "zelvane/ops/route.hpp"
#include "zelvane/ops/system.hpp"
#include "zelvane/ops/watch.hpp"

namespace zelvane::ops {

// Registers every handler under the "/api" scope on the table. Each chained get or post binds one
// HTTP method and path to one handler. "/libs" is served by defs::handle_libs, not by the libs
// namespace, whose handlers serve the spec and lib routes. Routes given no BodyMode use the
// default body handling.
void configure(RouteTable& table) {
  // Paths below are given relative to this scope.
  auto api = table.scope("/api");
  // BodyMode::None goes with routes such as /libs and /export, whose handlers shown here never
  // read the body. BodyMode::Large goes with /import, which takes a whole data set in one request.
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
      .post("/invokeAction", invoke::handle)
      .post("/specs", libs::handle_specs)
      .post("/spec", libs::handle_spec)
      .post("/loadLib", libs::handle_load_lib)
      .post("/unloadLib", libs::handle_unload_lib)
      .post("/exportLib", libs::handle_export_lib)
      .post("/validate", libs::handle_validate)
      .post("/export", data::handle_export, BodyMode::None)
      .post("/import", data::handle_import, BodyMode::Large)
      .get("/rdf/turtle", rdf::handle_turtle)
      .get("/rdf/jsonld", rdf::handle_jsonld)
      .post("/close", about::handle_close, BodyMode::None);
  // A nested scope, so these routes sit under "/api/system".
  api.scope("/system")
      .get("/status", system::handle_status)
      .post("/backup", system::handle_backup, BodyMode::None)
      .post("/restore", system::handle_restore, BodyMode::Large);
  // "{name}" is a path parameter, which handle_sync_one reads with req.param("name").
  api.scope("/federation")
      .get("/status", federation::handle_status)
      .post("/sync", federation::handle_sync, BodyMode::None)
      .post("/sync/{name}", federation::handle_sync_one, BodyMode::None);
  // Every graph view is a POST that reads a request grid, except /stats, which is a GET and
  // ignores the request.
  api.scope("/graph")
      .post("/flow", graph::handle_flow)
      .post("/edges", graph::handle_edges)
      .post("/tree", graph::handle_tree)
      .post("/neighbors", graph::handle_neighbors)
      .post("/path", graph::handle_path)
      .get("/stats", graph::handle_stats);
}

}  // namespace zelvane::ops
