// Snapshot files of a shared entity graph.
//
// A snapshot file ("HLSS", format 1) holds a 26-byte little-endian header
// (magic, format version, entity count, timestamp in nanoseconds, graph
// version), one zstd compression of the Zinc text of the graph's entities as
// a grid, and a CRC-32 of everything before it.  Files are named
// "snapshot-{version}.hlss" after the graph version, written under the
// temporary name ".snapshot-{version}.hlss.tmp" and then renamed.
//
// `SnapshotWriter` writes into one directory and rotates it; `SnapshotReader`
// checks and loads one file and finds the newest file of a directory.  File
// names are made from the graph version alone, and rotation deletes only
// entries listed from the writer's own directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/graph/shared.hpp"

namespace quillet::graph::snapshot {

using shared::SharedGraph;

struct SnapshotError {
  enum class Type { Io, InvalidMagic, UnsupportedVersion, ChecksumMismatch, Decompression, Codec };
  Type type = Type::Io;
  std::string message;     // Io, Decompression, Codec
  std::uint16_t version = 0;   // UnsupportedVersion
  std::uint32_t expected = 0;  // ChecksumMismatch: the stored checksum
  std::uint32_t got = 0;       // ChecksumMismatch: the computed checksum

  static SnapshotError io(std::string msg) { return {Type::Io, std::move(msg)}; }
  static SnapshotError invalid_magic() { return {Type::InvalidMagic, {}}; }
  static SnapshotError unsupported_version(std::uint16_t v) {
    return {Type::UnsupportedVersion, {}, v};
  }
  static SnapshotError checksum_mismatch(std::uint32_t expected, std::uint32_t got) {
    return {Type::ChecksumMismatch, {}, 0, expected, got};
  }
  static SnapshotError decompression(std::string msg) {
    return {Type::Decompression, std::move(msg)};
  }
  static SnapshotError codec(std::string msg) { return {Type::Codec, std::move(msg)}; }

  // "I/O error: {}", "invalid magic bytes", "unsupported format version: {}",
  // "CRC32 mismatch: expected {:#010x}, got {:#010x}", "decompression error: {}",
  // "codec error: {}".
  std::string to_string() const;

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

template <class T>
using SnapshotResult = std::expected<T, SnapshotError>;

// What a load found in the file's header.
struct SnapshotMeta {
  std::filesystem::path path;
  std::uint64_t timestamp = 0;
  std::uint64_t graph_version = 0;
  std::uint32_t entity_count = 0;
  std::uint16_t format_version = 0;
  // Rows of the file that were not loaded (no Ref id, or an id the graph
  // already holds, whose entity stays as it was), and what each was; the
  // descriptions of the first kMaxSkipReports of them.
  std::uint64_t skipped_rows = 0;
  std::vector<std::string> skipped;

  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 26;
// Header plus checksum: the smallest file that can be a snapshot.
inline constexpr std::size_t kMinFileSize = kHeaderSize + 4;
// The most bytes a payload may decompress to (1 GiB).
inline constexpr std::size_t kMaxDecompressed = std::size_t{1} << 30;
inline constexpr std::size_t kMaxSkipReports = 100;

class SnapshotWriter {
 public:
  std::filesystem::path dir;
  std::size_t max_snapshots = 10;
  std::int32_t compression_level = 3;

  SnapshotWriter(std::filesystem::path dir, std::size_t max_snapshots,
                 std::int32_t compression_level)
      : dir(std::move(dir)), max_snapshots(max_snapshots), compression_level(compression_level) {}

  // Writes a snapshot of the graph and rotates the directory; the path of
  // the new file.
  SnapshotResult<std::filesystem::path> write(const SharedGraph& graph) const;
  // Deletes the lowest-ranked snapshot files beyond `max_snapshots`; the
  // number deleted.
  SnapshotResult<std::size_t> rotate() const;
  // The snapshot files of a directory, in directory order; empty when the
  // directory does not exist.
  static SnapshotResult<std::vector<std::filesystem::path>> list_snapshots(
      const std::filesystem::path& dir);
};

class SnapshotReader {
 public:
  // Reads the whole file and loads it.
  static SnapshotResult<SnapshotMeta> load(const std::filesystem::path& path, SharedGraph& graph);
  // Checks and loads the bytes of a snapshot file; `path` is only reported.
  static SnapshotResult<SnapshotMeta> load_from_bytes(std::span<const std::uint8_t> bytes,
                                                      const std::filesystem::path& path,
                                                      SharedGraph& graph);
  static SnapshotResult<SnapshotMeta> load_from_bytes(std::string_view bytes,
                                                      const std::filesystem::path& path,
                                                      SharedGraph& graph);
  // The highest-ranked snapshot file of the directory, or none.
  static SnapshotResult<std::optional<std::filesystem::path>> find_latest(
      const std::filesystem::path& dir);
};

// The final file name of a snapshot of this version: "snapshot-{}.hlss".
std::string snapshot_file_name(std::uint64_t version);

// Pieces of the format, shared with the tests and the benchmark.
namespace detail {

// CRC-32 (IEEE 802.3 polynomial, as zlib and PNG use it).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The graph version in a snapshot file name ("snapshot-{}.hlss" with a
// decimal number), or none for any other name.
std::optional<std::uint64_t> version_from_name(std::string_view file_name);

// One step of a directory walk: an entry's name, the end (none), or the
// errno of an entry that could not be read.
using DirStep = std::expected<std::optional<std::string>, int>;
// Consecutive unreadable entries after which a walk gives up.
inline constexpr int kMaxUnreadableEntries = 16;
// The snapshot file names among the steps `next` yields, in order: hidden
// names and other extensions are passed over, an unreadable entry is
// skipped; more than `kMaxUnreadableEntries` in a row fail with `Io`.
SnapshotResult<std::vector<std::string>> collect_snapshot_names(
    const std::function<DirStep()>& next);

// The snapshot file names of a directory that exists, in directory order.
SnapshotResult<std::vector<std::string>> read_snapshot_names(const std::filesystem::path& dir);
// Deletes the lowest-ranked snapshot files beyond `max_snapshots`, never
// `keep` (when given): with it, the others kept are one fewer, at least 0.
SnapshotResult<std::size_t> rotate_dir(const std::filesystem::path& dir,
                                       std::size_t max_snapshots,
                                       const std::filesystem::path* keep);

// Sorts paths by their rank: names without a version first (by name), then
// by version, lowest first.
void rank(std::vector<std::filesystem::path>& paths);

// Decompresses a zstd payload into at most `cap` bytes.  Failures carry the
// text that follows "decompression error: ".
std::expected<std::string, std::string> decompress_bounded(std::span<const std::uint8_t> payload,
                                                           std::size_t cap);

// Checks the bytes of a file up to the decompressed Zinc text (steps magic,
// version, checksum, decompression with `cap`, UTF-8), filling `meta`
// (without its path).
SnapshotResult<std::string> open_payload(std::span<const std::uint8_t> bytes, std::size_t cap,
                                         SnapshotMeta& meta);

}  // namespace detail

}  // namespace quillet::graph::snapshot
