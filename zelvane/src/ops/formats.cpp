/*
 * Answers the formats op with a fixed grid of four MIME types, each marked both receive and send.
 * Unlike most handlers, it encodes the grid itself, so an encoding failure is logged and answered
 * as a plain-text 500 rather than as an error result.
 */
#include "zelvane/ops/formats.hpp"

#include "server_log.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::formats {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Marker;

HGrid formats_grid() {
  HGrid g;
  g.cols = {HCol("mime"), HCol("receive"), HCol("send")};
  for (auto mime : {content::kZinc, content::kJson, content::kTrio, content::kJsonV3}) {
    HDict row;
    row.set("mime", Kind(std::string(mime)));
    row.set("receive", Kind(Marker{}));
    row.set("send", Kind(Marker{}));
    g.rows.push_back(std::move(row));
  }
  return g;
}

awaitable<HandlerResult> handle(Request req, AppStatePtr /*state*/) {
  auto enc = content::encode_response_grid(formats_grid(), req.header_text("Accept"));
  if (!enc) {
    detail::server_logger("zelvane::ops::formats")
        ->error("Failed to encode formats grid: {}", enc.error().to_string());
    co_return Response::text(500, "encoding error");
  }
  co_return Response::ok(enc->content_type, std::move(enc->body));
}

}  // namespace zelvane::ops::formats
