// A process killed (SIGKILL) while it writes snapshots leaves a directory
// that loads: every finished snapshot file is whole, and the newest one
// loads with the entities it was written with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/shared.hpp"
#include "quillet/graph/snapshot.hpp"

namespace fs = std::filesystem;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::graph::snapshot::SnapshotReader;
using quillet::graph::snapshot::SnapshotWriter;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kEntities = 2'000;

// The child: a graph of kEntities points, changed and written again and
// again until it is killed.  Never returns.
[[noreturn]] void write_forever(const fs::path& dir) {
  SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  for (std::size_t i = 0; i < kEntities; ++i) {
    (void)g.add(HDict::from_entries({{"id", Kind(HRef("p" + std::to_string(i)))},
                                     {"point", Kind(Marker{})},
                                     {"dis", Kind("Point " + std::to_string(i))},
                                     {"curVal", Kind(Number(double(i)))}}));
  }
  SnapshotWriter writer(dir, 3, 1);
  for (std::uint64_t round = 0;; ++round) {
    (void)g.update("p" + std::to_string(round % kEntities),
                   HDict::from_entries({{"curVal", Kind(Number(double(round)))}}));
    (void)writer.write(g);
  }
}

bool has_snapshot(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".hlss" && e.path().filename().string().starts_with("snapshot-")) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(SnapshotCrash, KilledWriterLeavesALoadableDirectory) {
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937 rng(7);

  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(dir);

    // Let it write at least one snapshot, then kill it at a random moment.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!has_snapshot(dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Every finished file loads; the newest holds all the entities.
    auto files = SnapshotWriter::list_snapshots(dir);
    ASSERT_TRUE(files.has_value());
    ASSERT_FALSE(files->empty()) << "round " << round;
    for (const auto& f : *files) {
      SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
      auto meta = SnapshotReader::load(f, g);
      EXPECT_TRUE(meta.has_value()) << f << ": " << (meta ? "" : meta.error().to_string());
    }
    auto latest = SnapshotReader::find_latest(dir);
    ASSERT_TRUE(latest.has_value() && latest->has_value()) << "round " << round;
    SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
    auto meta = SnapshotReader::load(**latest, g);
    ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
    EXPECT_EQ(g.len(), kEntities);
  }
  fs::remove_all(dir);
}
