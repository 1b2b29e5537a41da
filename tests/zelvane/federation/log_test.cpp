// The connectors' log records: their texts, levels, and that no password
// ever reaches them.
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fake_remote.hpp"

namespace {

using namespace fedtest;
using zelvane::connector::Connector;
using zelvane::connector::ConnectorConfig;

// The second and third passes run in the same test as the first, so the delta-path records follow
// the full-read records in one captured log.
TEST(ConnectorLog, RecordsAndNoSecrets) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Each record becomes "level|logger name|message", which is the form of every expected line
  // below.
  sink->set_pattern("%l|%n|%v");
  // spdlog refuses to register a second logger under a name already in its registry, so any
  // earlier one is dropped first.
  spdlog::drop("zelvane::connector");
  auto logger = std::make_shared<spdlog::logger>("zelvane::connector", sink);
  // Debug level lets the "Synced" and delta-fallback records, both at debug, reach the sink.
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);

  auto remote = std::make_shared<FakeRemote>();
  ConnectorConfig cfg;
  cfg.name = "r1";
  cfg.username = "operator";
  // A distinctive password, so the final check can search the whole log for any piece of it.
  cfg.password = "hunter2-secret";
  auto c = std::make_shared<Connector>(cfg, std::make_shared<FakeDialer>(remote));

  // With WebSocket refused, the connector falls back to HTTP and logs both the warning and the
  // HTTP connect.
  remote->ws_ok = false;
  // The 257-byte id is skipped by the full read. "Synced 2 entities" still counts both rows read.
  remote->read_answer = rows_grid({entity(std::string(257, 'x')), entity("a")});
  remote->changes = [](double) -> OpResult { return changes_grid(Kind(Number(2)), {}); };
  run(c->background_pass(60, 300));
  // This pass is a delta from version 2. Its oversized change row gets the delta path's own
  // wording, "oversized id: 257 bytes".
  remote->changes = [](double) -> OpResult {
    return changes_grid(Kind(Number(3)), {change("add", std::string(257, 'y'))});
  };
  run(c->sync());
  // The failed changes op gives the debug fallback record, then the failed full read gives the
  // error record.
  remote->changes = [](double) -> OpResult { return std::unexpected(std::string("gone")); };
  remote->read_answer = std::unexpected(std::string("transport error: reset"));
  run(c->background_pass(60, 300));
  // The sink writes into the local stream, so the logger is flushed and unregistered before `out`
  // goes out of scope.
  logger->flush();
  spdlog::drop("zelvane::connector");

  const std::string log = out.str();
  for (const char* line : {
           "warning|zelvane::connector|WS connection to r1 failed: connection error: ws refused, "
           "trying HTTP\n",
           "info|zelvane::connector|Connected to r1 via HTTP\n",
           "warning|zelvane::connector|skipping entity with oversized ID (257 bytes)\n",
           "debug|zelvane::connector|Synced 2 entities from r1\n",
           "warning|zelvane::connector|skipping entity with oversized id: 257 bytes\n",
           "debug|zelvane::connector|Delta sync failed for r1, falling back to full: changes op "
           "failed: gone\n",
           "error|zelvane::connector|Sync failed for r1: read failed: transport error: reset\n",
       }) {
    // Each expected line only has to appear somewhere in the log; their order is not checked.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  // Not even the first part of the password may appear anywhere in the log.
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

}  // namespace
