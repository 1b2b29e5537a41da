// GET /api/rdf/turtle and /api/rdf/jsonld: the whole entity graph as RDF.
// Nothing of the request is read; the format is fixed by the route.
#pragma once

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::rdf {

awaitable<HandlerResult> handle_turtle(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_jsonld(Request req, AppStatePtr state);

}  // namespace zelvane::ops::rdf
