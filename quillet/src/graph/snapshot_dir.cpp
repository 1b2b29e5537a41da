// Listing and rotating the snapshot files of a directory.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "quillet/graph/snapshot.hpp"

namespace quillet::graph::snapshot::detail {

namespace fs = std::filesystem;

namespace {

SnapshotError errno_error(int err) {
  return SnapshotError::io(std::error_code(err, std::generic_category()).message());
}

bool is_snapshot_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "hlss";
}

}  // namespace

SnapshotResult<std::vector<std::string>> collect_snapshot_names(
    const std::function<DirStep()>& next) {
  std::vector<std::string> out;
  int unreadable = 0;
  for (;;) {
    DirStep step = next();
    if (!step) {
      // Skip the entry; a directory that keeps failing is an error rather
      // than a listing cut short without a word.
      if (++unreadable > kMaxUnreadableEntries) return std::unexpected(errno_error(step.error()));
      continue;
    }
    unreadable = 0;
    if (!step->has_value()) break;
    if (is_snapshot_name(**step)) out.push_back(std::move(**step));
  }
  return out;
}

SnapshotResult<std::vector<std::string>> read_snapshot_names(const fs::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return std::unexpected(errno_error(errno));
  return collect_snapshot_names([&]() -> DirStep {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<std::string>{};
    }
    return std::optional<std::string>(e->d_name);
  });
}

SnapshotResult<std::size_t> rotate_dir(const fs::path& dir, std::size_t max_snapshots,
                                       const fs::path* keep) {
  auto listed = SnapshotWriter::list_snapshots(dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto& paths = *listed;
  std::size_t limit = max_snapshots;
  if (keep != nullptr) {
    std::erase(paths, *keep);
    if (limit > 0) --limit;
  }
  if (paths.size() <= limit) return std::size_t{0};
  rank(paths);
  const std::size_t excess = paths.size() - limit;
  std::size_t deleted = 0;
  for (std::size_t i = 0; i < excess; ++i) {
    // unlink removes the entry itself: a link is not followed and a
    // directory is refused.
    if (::unlink(paths[i].c_str()) != 0) return std::unexpected(errno_error(errno));
    ++deleted;
  }
  return deleted;
}

}  // namespace quillet::graph::snapshot::detail
