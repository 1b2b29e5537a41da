// Snapshot files: writing, rotation, listing and loading.

#include "quillet/graph/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "quillet/codecs/zinc.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/util/utf8.hpp"
#include "quillet/util/zstd_bounded.hpp"

namespace quillet::graph::snapshot {

namespace fs = std::filesystem;
using data::HCol;
using data::HDict;
using data::HGrid;

std::string SnapshotError::to_string() const {
  switch (type) {
    case Type::Io:
      return fmt::format("I/O error: {}", message);
    case Type::InvalidMagic:
      return "invalid magic bytes";
    case Type::UnsupportedVersion:
      return fmt::format("unsupported format version: {}", version);
    case Type::ChecksumMismatch:
      // `{:#010x}` prints 0x followed by eight hex digits.
      return fmt::format("CRC32 mismatch: expected {:#010x}, got {:#010x}", expected, got);
    case Type::Decompression:
      return fmt::format("decompression error: {}", message);
    case Type::Codec:
      return fmt::format("codec error: {}", message);
  }
  // A type outside the listed cases gives an empty string.
  return {};
}

std::string snapshot_file_name(std::uint64_t version) {
  // For example, version 42 gives `snapshot-42.hlss`, which version_from_name reads back as 42.
  return fmt::format("snapshot-{}.hlss", version);
}

namespace {

constexpr std::string_view kMagic = "HLSS";
constexpr std::string_view kNamePrefix = "snapshot-";
constexpr std::string_view kNameSuffix = ".hlss";

SnapshotError io_error(const std::error_code& ec) { return SnapshotError::io(ec.message()); }
SnapshotError io_errno(int err) {
  return SnapshotError::io(std::error_code(err, std::generic_category()).message());
}

void put_u16(std::string& out, std::uint16_t v) {
  // Little-endian: the lowest byte is written first.
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

template <class T>
T get_le(std::span<const std::uint8_t> b, std::size_t at) {
  T v = 0;
  // Reads `sizeof(T)` little-endian bytes starting at `at`; the caller guarantees they are in
  // range.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[at + i]) << (8 * i);
  return v;
}

std::uint64_t now_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before the epoch is clamped to 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The stored grid: sorted union of the tag names as columns, one row per
// entity in the entity map's order.
HGrid snapshot_grid(const entity_graph::EntityGraph& g) {
  // Only this function needs the graph. Everything after it works on the copied grid.
  HGrid grid;
  std::vector<const HDict*> all = g.all();
  // Entities share most of their tag names: gather the distinct ones, then
  // sort only those.
  std::unordered_set<std::string_view> seen;
  for (const HDict* d : all) {
    for (const auto& [name, _] : *d) seen.insert(name);
  }
  std::vector<std::string_view> names(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  grid.cols.reserve(names.size());
  for (std::string_view n : names) grid.cols.emplace_back(std::string(n));
  grid.rows.reserve(all.size());
  for (const HDict* d : all) grid.rows.push_back(*d);
  return grid;
}

// Why the stored grid could not be read back as the same entities: the
// first entity and tag that the text cannot carry.  Tags holding null are
// written as empty cells, which read back as absent tags.
std::optional<std::string> unreadable_tag(const HGrid& grid, bool values_too) {
  // With `values_too` false, only nulls are reported. With it true, each name and value is also
  // checked against what zinc can write.
  for (const HDict& row : grid.rows) {
    for (const auto& [name, v] : row) {
      std::optional<std::string> why;
      if (v.is_null()) {
        why = "a null value cannot be stored";
      } else if (values_too) {
        why = codecs::zinc::check_name(name);
        if (!why) why = codecs::zinc::check_writable(v);
      }
      if (why) {
        // An entity without an id is named as `without id` in the message.
        const kinds::HRef* id = row.id();
        return fmt::format("entity {}, tag '{}': {}",
                           id != nullptr ? "@" + id->val : std::string("without id"), name, *why);
      }
    }
  }
  return std::nullopt;
}

// Writes all bytes to `path`, creating or truncating it.  A symbolic link at
// that name is not followed, so the bytes land inside the directory.
std::expected<void, SnapshotError> write_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the final path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(io_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Each write call is given at most 1 GiB.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      // A write interrupted by a signal is retried.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_errno(err));
    }
    // A short write advances `done`, and the loop writes the rest.
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename makes it the snapshot, so
  // that rotation never leaves only an unwritten file behind.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_errno(err));
  }
  // An error reported by close is returned too.
  if (::close(fd) != 0) return std::unexpected(io_errno(errno));
  return {};
}

// The largest file that a writer can produce with a payload that loads:
// header, the compressed bound of the decompression limit, checksum.
std::size_t max_file_size() { return kMinFileSize + ZSTD_compressBound(kMaxDecompressed); }

std::expected<std::string, SnapshotError> read_file(const fs::path& path) {
  // The size is checked while reading, not from fstat alone, because the file may grow or not be a
  // regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  std::string out;
  struct stat st {};
  // fstat only sizes the reservation, and the reservation is capped at limit + 1 bytes. If fstat
  // fails, nothing is reserved.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_file_size() + 1));
  }
  const std::size_t limit = max_file_size();
  // The file is read in 64 KiB chunks through a stack buffer.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Reading stops as soon as the data passes the limit.
    if (out.size() > limit) {
      ::close(fd);
      // No payload of this size can decompress within the limit that a
      // load accepts; reading on would only fill memory.
      return std::unexpected(SnapshotError::decompression(
          fmt::format("compressed data too large: more than {} bytes", limit)));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

namespace detail {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // The zlib CRC starts from the value it returns for no data.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // zlib takes a uInt length, so the data is fed in chunks of at most 1 GiB.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - at, std::size_t{1} << 30);
    crc = ::crc32(crc, bytes.data() + at, static_cast<uInt>(chunk));
    at += chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::optional<std::uint64_t> version_from_name(std::string_view name) {
  // At least one digit has to sit between the prefix and the suffix.
  if (name.size() <= kNamePrefix.size() + kNameSuffix.size()) return std::nullopt;
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return std::nullopt;
  const std::string_view digits =
      name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  for (char c : digits) {
    // Only ASCII digits are accepted, so signs and spaces are rejected.
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for 64 bits makes from_chars fail, and the name gets no version. Leading
  // zeros are accepted, so `snapshot-042.hlss` gives 42.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

void rank(std::vector<fs::path>& paths) {
  struct Key {
    std::optional<std::uint64_t> version;
    std::string name;
  };
  std::vector<std::pair<Key, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (auto& p : paths) {
    std::string name = p.filename().string();
    auto v = version_from_name(name);
    keyed.push_back({Key{v, std::move(name)}, std::move(p)});
  }
  // A stable sort keeps the given order for keys that compare equal.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Names that carry no version rank below every versioned name.
    if (a.first.version.has_value() != b.first.version.has_value()) {
      return !a.first.version.has_value();
    }
    // When both versions are present and differ, they are compared as numbers. For example,
    // `notes`, `snapshot-10.hlss`, `snapshot-9.hlss` rank as notes, then 9, then 10. Equal
    // versions, or two missing versions, fall through to the name.
    if (a.first.version != b.first.version) return *a.first.version < *b.first.version;
    return a.first.name < b.first.name;
  });
  paths.clear();
  for (auto& [_, p] : keyed) paths.push_back(std::move(p));
}

namespace {
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
}  // namespace

std::expected<std::string, std::string> decompress_bounded(std::span<const std::uint8_t> payload,
                                                           std::size_t cap) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(std::string("cannot create decompression context"));
  std::string out;
  auto n = quillet::util::zstd_decompress_bounded(ctx.get(), payload, cap, out);
  if (!n) {
    // A result that would exceed `cap` is reported with the number of bytes produced so far and
    // the cap.
    if (n.error().kind == quillet::util::ZstdFailure::Kind::TooLarge)
      return std::unexpected(
          fmt::format("decompressed data too large: {} bytes (max {})", n.error().produced, cap));
    return std::unexpected(std::move(n.error().message));
  }
  // The output is trimmed to the number of bytes actually produced.
  out.resize(*n);
  return out;
}

SnapshotResult<std::string> open_payload(std::span<const std::uint8_t> bytes, std::size_t cap,
                                         SnapshotMeta& meta) {
  // A file shorter than the minimum size, or one whose first bytes are not the magic, is rejected
  // before any other field is read.
  if (bytes.size() < kMinFileSize ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected(SnapshotError::invalid_magic());
  }
  // The writer's layout: magic at 0, a u16 format at 4, a u32 entity count at 6, a u64 timestamp
  // at 10, a u64 graph version at 18, then the zstd payload, then a u32 CRC.
  const auto format = get_le<std::uint16_t>(bytes, 4);
  if (format != kFormatVersion) return std::unexpected(SnapshotError::unsupported_version(format));
  // Everything except the final four checksum bytes is covered by the CRC, header included.
  const std::size_t body = bytes.size() - 4;
  const auto stored = get_le<std::uint32_t>(bytes, body);
  const std::uint32_t computed = crc32(bytes.first(body));
  if (stored != computed) {
    return std::unexpected(SnapshotError::checksum_mismatch(stored, computed));
  }
  // Metadata is filled in only after the checksum has matched.
  meta.format_version = format;
  meta.entity_count = get_le<std::uint32_t>(bytes, 6);
  meta.timestamp = get_le<std::uint64_t>(bytes, 10);
  meta.graph_version = get_le<std::uint64_t>(bytes, 18);

  auto text = decompress_bounded(bytes.subspan(kHeaderSize, body - kHeaderSize), cap);
  if (!text) return std::unexpected(SnapshotError::decompression(std::move(text.error())));
  // The text is checked for valid UTF-8 before zinc decodes it, and the error gives the offset of
  // the first bad byte.
  if (auto bad = util::first_invalid_utf8(*text)) {
    return std::unexpected(
        SnapshotError::codec(fmt::format("invalid UTF-8 at byte offset {}", *bad)));
  }
  return std::move(*text);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writer

SnapshotResult<fs::path> SnapshotWriter::write(const SharedGraph& graph) const {
  std::error_code ec;
  // The directory is created if it does not exist yet.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec));

  // Only the copy of the entities happens under the shared lock.
  auto [grid, version] = graph.read([](const entity_graph::EntityGraph& g) {
    return std::pair<HGrid, std::uint64_t>(snapshot_grid(g), g.version());
  });

  // A graph that would not load back as it is is refused before anything is
  // written, so the snapshots already there stay as they are.
  if (auto why = unreadable_tag(grid, false)) return std::unexpected(SnapshotError::codec(*why));
  auto text = codecs::zinc::encode_grid(grid);
  if (!text) {
    // When encoding fails, the first tag zinc cannot carry is named if one is found; otherwise the
    // codec's own message is given.
    auto why = unreadable_tag(grid, true);
    return std::unexpected(SnapshotError::codec(why ? *why : text.error().to_string()));
  }
  // Text longer than a load accepts is refused, so a load never refuses a written snapshot for its
  // size.
  if (text->size() > kMaxDecompressed) {
    return std::unexpected(SnapshotError::codec(
        fmt::format("snapshot text of {} bytes is larger than a load accepts ({} bytes)",
                    text->size(), kMaxDecompressed)));
  }
  const std::size_t row_count = grid.rows.size();
  // The rows are freed before compressing, which lowers peak memory.
  grid = HGrid();  // the rows are no longer needed

  std::string file;
  const std::size_t bound = ZSTD_compressBound(text->size());
  // The buffer has room for the header, the worst-case compressed size and the checksum. It is
  // trimmed to the real size afterward, and the CRC is then appended to the end.
  file.resize(kHeaderSize + bound + 4);
  const std::size_t n = ZSTD_compress(file.data() + kHeaderSize, bound, text->data(),
                                      text->size(), compression_level);
  if (ZSTD_isError(n)) return std::unexpected(SnapshotError::decompression(ZSTD_getErrorName(n)));
  text->clear();
  text->shrink_to_fit();
  file.resize(kHeaderSize + n);

  std::string header;
  header.append(kMagic);
  put_u16(header, kFormatVersion);
  // The masked count keeps only the low 32 bits of the row count.
  put_u32(header, static_cast<std::uint32_t>(row_count & 0xffff'ffffu));
  put_u64(header, now_nanos());
  put_u64(header, version);
  // The 26-byte header is written over the space reserved ahead of the payload.
  std::memcpy(file.data(), header.data(), kHeaderSize);
  // The CRC covers the header and the payload, matching what open_payload checks.
  put_u32(file, detail::crc32(as_bytes(file)));

  const std::string final_name = snapshot_file_name(version);
  // The temporary name starts with a dot and ends in `.tmp`, so version_from_name finds no version
  // in it.
  const fs::path tmp = dir / ("." + final_name + ".tmp");
  const fs::path target = dir / final_name;
  if (auto w = write_file(tmp, file); !w) return std::unexpected(std::move(w.error()));
  // The rename replaces any existing snapshot of the same version, and it happens only after the
  // data has been synced.
  fs::rename(tmp, target, ec);
  if (ec) return std::unexpected(io_error(ec));

  // The file just written is never rotated away, whatever the count kept.
  if (auto r = detail::rotate_dir(dir, max_snapshots, &target); !r)
    return std::unexpected(std::move(r.error()));
  // Returns the final path, not the temporary one.
  return target;
}

SnapshotResult<std::vector<fs::path>> SnapshotWriter::list_snapshots(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  // A directory that is missing or cannot be examined yields an empty list, not an error.
  if (ec || !fs::exists(dir, ec)) return std::vector<fs::path>{};
  auto names = detail::read_snapshot_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<fs::path> out;
  out.reserve(names->size());
  // The names come back unranked; find_latest ranks them.
  for (const std::string& name : *names) out.push_back(dir / name);
  return out;
}

// Passing no path to protect means every file counts toward the limit.
SnapshotResult<std::size_t> SnapshotWriter::rotate() const {
  return detail::rotate_dir(dir, max_snapshots, nullptr);
}

// ---------------------------------------------------------------------------
// Reader

SnapshotResult<SnapshotMeta> SnapshotReader::load(const fs::path& path, SharedGraph& graph) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return load_from_bytes(as_bytes(*bytes), path, graph);
}

SnapshotResult<SnapshotMeta> SnapshotReader::load_from_bytes(std::string_view bytes,
                                                             const fs::path& path,
                                                             SharedGraph& graph) {
  return load_from_bytes(as_bytes(bytes), path, graph);
}

SnapshotResult<SnapshotMeta> SnapshotReader::load_from_bytes(std::span<const std::uint8_t> bytes,
                                                             const fs::path& path,
                                                             SharedGraph& graph) {
  SnapshotMeta meta;
  // The payload may decompress to at most kMaxDecompressed bytes.
  auto text = detail::open_payload(bytes, kMaxDecompressed, meta);
  if (!text) return std::unexpected(std::move(text.error()));
  meta.path = path;

  auto grid = codecs::zinc::decode_grid(*text);
  if (!grid) return std::unexpected(SnapshotError::codec(grid.error().to_string()));
  // The decoded grid holds everything needed, so the text is freed before the rows are added.
  text->clear();
  text->shrink_to_fit();

  const std::uint64_t version = meta.graph_version;
  // Every skipped row is counted, but only the first kMaxSkipReports get a message.
  auto skip = [&](std::size_t index, std::string what) {
    ++meta.skipped_rows;
    if (meta.skipped.size() < kMaxSkipReports)
      meta.skipped.push_back(fmt::format("row {}: {}", index, std::move(what)));
  };
  // All rows are added within this single `graph.write` call.
  graph.write([&](entity_graph::EntityGraph& g) {
    for (std::size_t i = 0; i < grid->rows.size(); ++i) {
      HDict& row = grid->rows[i];
      const kinds::Kind* id = row.get("id");
      // A row without an `id`, or with an `id` that is not a Ref, is skipped.
      if (id == nullptr || id->ref() == nullptr) {
        skip(i, "no Ref id");
        continue;
      }
      // A row the graph refuses (an id already present, among others) is
      // passed over and reported; the entity already there keeps its
      // content.
      std::string shown = "@" + id->ref()->val;
      if (auto added = g.add_bulk(std::move(row)); !added)
        skip(i, fmt::format("{}: {}", shown, added.error().to_string()));
    }
    // The version comes from the file whether or not any rows were skipped. rebuild_csr runs once,
    // after all the bulk adds.
    g.set_version(version);
    g.rebuild_csr();
  });
  return meta;
}

SnapshotResult<std::optional<fs::path>> SnapshotReader::find_latest(const fs::path& dir) {
  auto listed = SnapshotWriter::list_snapshots(dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // An empty or missing directory gives no path rather than an error.
  if (listed->empty()) return std::optional<fs::path>{};
  detail::rank(*listed);
  // After ranking, the last path has the highest version, with ties broken by name.
  return std::optional<fs::path>(std::move(listed->back()));
}

}  // namespace quillet::graph::snapshot
