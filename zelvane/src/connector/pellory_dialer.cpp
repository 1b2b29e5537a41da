// The connectors' built-in dialer: the client library's WebSocket and HTTP
// connections behind the RemoteDialer seam.
#include "pellory/client.hpp"
#include "pellory/transport/http.hpp"
#include "pellory/transport/ws.hpp"
#include "zelvane/connector.hpp"

namespace zelvane::connector::detail {

namespace {

// Flattens the client library's error into its string form, which is the shape RemoteClient ops
// return.
OpResult to_op_result(pellory::ClientResult<HGrid> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// A logged-in HaystackClient over either transport.
template <class T>
class ClientAdapter final : public RemoteClient {
 public:
  // Takes ownership of an already logged-in client. Each op below forwards to it and converts the
  // result with to_op_result.
  explicit ClientAdapter(pellory::HaystackClient<T> client) : client_(std::move(client)) {}

  awaitable<OpResult> call(std::string op, HGrid request) const override {
    co_return to_op_result(co_await client_.call(op, request));
  }
  awaitable<OpResult> his_read(std::string id, std::string range) const override {
    co_return to_op_result(co_await client_.his_read(id, range));
  }
  awaitable<OpResult> his_write(std::string id, std::vector<HDict> items) const override {
    co_return to_op_result(co_await client_.his_write(id, std::move(items)));
  }
  awaitable<OpResult> point_write(std::string id, uint8_t level, Kind val) const override {
    co_return to_op_result(co_await client_.point_write(id, level, std::move(val)));
  }
  awaitable<OpResult> invoke_action(std::string id, std::string action,
                                    HDict args) const override {
    co_return to_op_result(co_await client_.invoke_action(id, action, std::move(args)));
  }
  // Not part of RemoteClient: the dialer calls it on the concrete adapter to end the connection
  // after a failed probe.
  awaitable<pellory::ClientResult<void>> close() const { co_return co_await client_.close(); }

 private:
  pellory::HaystackClient<T> client_;
};

class ClientDialer final : public RemoteDialer {
 public:
  // Dials over WebSocket, then uses probe_ops to check that an op is answered within
  // kWsProbeLimit. Only then is the client returned; otherwise the probe's error is returned.
  awaitable<Dialed> connect_ws(std::string url, std::string ws_url, std::string username,
                               std::string password) const override {
    auto c = co_await pellory::client::connect_ws(std::move(url), std::move(ws_url),
                                                  std::move(username), std::move(password));
    if (!c) co_return std::unexpected(c.error().to_string());
    auto client =
        std::make_shared<const ClientAdapter<pellory::client::WsTransport>>(std::move(*c));
    // The endpoint may accept the connection without speaking ops over it;
    // the connector then falls back to HTTP.
    auto answers = co_await probe_ops(client, kWsProbeLimit);
    if (!answers) {
      // Fails the op still waiting, so that it lets go of the client now.
      (void)co_await client->close();
      co_return std::unexpected(std::move(answers.error()));
    }
    co_return client;
  }
  awaitable<Dialed> connect_http(std::string url, std::string username,
                                 std::string password) const override {
    // The HTTP connection is returned without any probe.
    auto c = co_await pellory::client::connect(std::move(url), std::move(username),
                                               std::move(password));
    if (!c) co_return std::unexpected(c.error().to_string());
    co_return std::make_shared<const ClientAdapter<pellory::client::HttpTransport>>(
        std::move(*c));
  }
};

}  // namespace

std::shared_ptr<const RemoteDialer> builtin_dialer() {
  // Created once on the first call, with thread-safe function-local static initialization, and
  // shared by every caller.
  static const std::shared_ptr<const RemoteDialer> dialer = std::make_shared<ClientDialer>();
  return dialer;
}

}  // namespace zelvane::connector::detail
