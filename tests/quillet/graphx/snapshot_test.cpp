// Snapshot files: layout, round trips, hostile files, listing and rotation.

#include <gtest/gtest.h>

// GCC 12 reports string concatenation with std::to_string falsely.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fixture.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/graph/snapshot.hpp"

using namespace graphx_test;
using namespace quillet::graph::snapshot;
using quillet::graph::shared::SharedGraph;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a unique directory under the system temp path. mkdtemp fills in the XXXXXX inside tmpl's
// own buffer. The destructor removes the whole tree, and the error_code overload swallows any
// failure.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "graphx-snap-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as binary. An unopened stream yields an empty vector.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file with one byte. The listing, ranking and rotation tests only look
// at names.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

uint32_t le32(const Bytes& b, size_t at) {
  // The top byte is widened to uint32_t before the 24-bit shift. The others promote to int, and a
  // byte of 0x80 or more shifted by 24 would not fit in int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | (uint64_t(le32(b, at + 4)) << 32); }

// A well-formed file around any payload (header fields given).
Bytes make_file(const Bytes& payload, uint64_t version = 7, uint32_t count = 0) {
  // Magic at offset 0, a two-byte little-endian format version 1 at 4, the entity count at 6, an
  // eight-byte timestamp at 10, and the graph version at 18. The payload starts at 26, and a
  // trailing CRC32 follows it.
  Bytes b = {'H', 'L', 'S', 'S', 1, 0};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(count >> (8 * i)));
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(i));  // timestamp
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(version >> (8 * i)));
  b.insert(b.end(), payload.begin(), payload.end());
  // The CRC covers header and payload alike. Files made here pass the checksum and reach the
  // decompression and Zinc checks.
  const uint32_t crc = detail::crc32(b);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(crc >> (8 * i)));
  return b;
}

Bytes zstd(std::string_view text) {
  Bytes out(ZSTD_compressBound(text.size()));
  // The buffer is sized by ZSTD_compressBound, then shrunk to the length ZSTD_compress returns, at
  // level 3.
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

std::string load_error(const Bytes& b, SharedGraph& g) {
  // Loads under the name "mem" into g and returns "ok" or the error text, so each hostile case
  // compares one string.
  auto r = SnapshotReader::load_from_bytes(std::span<const uint8_t>(b), "mem", g);
  return r ? std::string("ok") : r.error().to_string();
}

// N brings an escaped, multi-line string, a Number with a unit and a nested List, and E gets a
// changed dis. The round trip thus covers quoting, units, nesting and an updated entity. The
// fixture's version 3 plus the add and the update gives version 5.
EntityGraph sample_graph() {
  EntityGraph g = site_equip_point();
  (void)g.add(entity("N", {{"dis", Kind("Zone \"1\"\nnorth")},
                           {"curVal", Kind(quillet::kinds::Number(72.5, std::string("°F")))},
                           {"list", Kind(quillet::kinds::List{Kind(quillet::kinds::Number(1.0)), marker()})}}));
  (void)g.update("E", HDict::from_entries({{"dis", Kind("AHU 1")}}));
  return g;
}

}  // namespace

TEST(Snapshot, WriteLayoutAndRoundTrip) {
  TempDir dir;
  SharedGraph src{sample_graph()};
  // The directory a/b does not exist yet, and the write creates both levels.
  SnapshotWriter w(dir.path() / "a" / "b", 10, 3);
  auto path = w.write(src);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  // The file name carries the graph version, here 5 from sample_graph.
  EXPECT_EQ(*path, dir.path() / "a" / "b" / "snapshot-5.hlss");
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / ".snapshot-5.hlss.tmp"));

  const Bytes b = read_bytes(*path);
  ASSERT_GE(b.size(), kMinFileSize);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "HLSS");
  EXPECT_EQ(b[4] | (b[5] << 8), 1);
  EXPECT_EQ(le32(b, 6), 4u);
  EXPECT_GT(le64(b, 10), 1'600'000'000'000'000'000ull);
  EXPECT_EQ(le64(b, 18), 5u);
  // The last four bytes equal the CRC32 of every byte before them.
  EXPECT_EQ(le32(b, b.size() - 4), detail::crc32(std::span(b).first(b.size() - 4)));

  // The payload is the Zinc text of the grid of sorted columns.
  SnapshotMeta meta;
  // open_payload checks the header and checksum, fills meta and returns the decompressed Zinc
  // text.
  auto text = detail::open_payload(b, kMaxDecompressed, meta);
  ASSERT_TRUE(text.has_value());
  auto grid = quillet::codecs::zinc::decode_grid(*text);
  ASSERT_TRUE(grid.has_value());
  std::vector<std::string> cols;
  for (const auto& c : grid->cols) cols.push_back(c.name);
  // The columns are the union of every entity's tags in name order, here nine across the four
  // entities.
  EXPECT_EQ(cols, (std::vector<std::string>{"curVal", "dis", "equip", "equipRef", "id", "list",
                                            "point", "site", "siteRef"}));

  SharedGraph dst{EntityGraph()};
  auto loaded = SnapshotReader::load(*path, dst);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->path, *path);
  EXPECT_EQ(loaded->graph_version, 5u);
  EXPECT_EQ(loaded->entity_count, 4u);
  EXPECT_EQ(loaded->format_version, 1);
  EXPECT_EQ(loaded->timestamp, le64(b, 10));
  EXPECT_EQ(dst.version(), 5u);
  EXPECT_EQ(dst.len(), 4u);
  // Every source entity compares equal after loading, including N's escaped text, unit and list.
  for (const auto& e : src.all_entities()) EXPECT_EQ(dst.get(id_of(e)), e) << id_of(e);
  // Loaded without change records; the CSR copy is rebuilt.
  dst.read([](const EntityGraph& g) {
    EXPECT_NE(g.csr(), nullptr);
    EXPECT_EQ(g.changelog().len(), 0u);
  });
  EXPECT_EQ(dst.refs_to("E"), std::vector<std::string>{"P"});
}

TEST(Snapshot, EmptyGraphAndMerge) {
  TempDir dir;
  SnapshotWriter w(dir.path(), 10, 3);
  SharedGraph empty{EntityGraph()};
  auto path = w.write(empty);
  ASSERT_TRUE(path.has_value());
  // An empty graph is at version 0, so its file is snapshot-0.hlss with a count of 0 and a grid
  // with no columns or rows.
  EXPECT_EQ(path->filename(), "snapshot-0.hlss");
  Bytes b = read_bytes(*path);
  EXPECT_EQ(le32(b, 6), 0u);
  SnapshotMeta meta;
  auto grid = quillet::codecs::zinc::decode_grid(*detail::open_payload(b, kMaxDecompressed, meta));
  ASSERT_TRUE(grid.has_value());
  EXPECT_TRUE(grid->cols.empty());
  EXPECT_TRUE(grid->rows.empty());

  // Loading the empty file changes nothing but the version.
  SharedGraph g{site_equip_point()};
  ASSERT_TRUE(SnapshotReader::load(*path, g).has_value());
  EXPECT_EQ(g.len(), 3u);
  // The fixture's version 3 is replaced by the file's 0, while its three entities stay.
  EXPECT_EQ(g.version(), 0u);

  // A file holding some ids already present: those keep their content, the
  // others are added, and the version is the file's even when lower.
  SharedGraph src{EntityGraph()};
  ASSERT_TRUE(src.add(entity("P", {{"dis", Kind("from file")}})).has_value());
  ASSERT_TRUE(src.add(entity("Z", {{"dis", Kind("new")}})).has_value());
  auto p2 = w.write(src);
  ASSERT_TRUE(p2.has_value());
  SharedGraph target{site_equip_point()};
  // Five updates raise the version from 3 to 8, above the file's 2. This shows a load can lower
  // the version.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(target.update("S", HDict()).has_value());
  ASSERT_EQ(target.version(), 8u);
  auto rx = target.subscribe();
  ASSERT_TRUE(SnapshotReader::load(*p2, target).has_value());
  EXPECT_EQ(target.version(), 2u);
  EXPECT_EQ(target.len(), 4u);
  // P already existed, so it keeps the fixture's tags and the file's dis is not applied. Only Z is
  // new, taking len from 3 to 4.
  EXPECT_FALSE(target.get("P")->has("dis"));
  EXPECT_EQ(*target.get("Z")->get("dis"), Kind("new"));
  // Nothing is announced by a load.
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Snapshot, HostileFiles) {
  TempDir dir;
  SharedGraph src{sample_graph()};
  auto path = SnapshotWriter(dir.path(), 10, 3).write(src);
  ASSERT_TRUE(path.has_value());
  const Bytes good = read_bytes(*path);

  SharedGraph g{site_equip_point()};
  const std::regex crc_text("CRC32 mismatch: expected 0x[0-9a-f]{8}, got 0x[0-9a-f]{8}");

  // These 29 bytes still start with the magic, yet they get the same invalid-magic error as an
  // empty file, so too short a file reports that error.
  Bytes short_file(good.begin(), good.begin() + 29);
  EXPECT_EQ(load_error(short_file, g), "invalid magic bytes");
  EXPECT_EQ(load_error(Bytes(), g), "invalid magic bytes");
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_EQ(load_error(bad_magic, g), "invalid magic bytes");
  Bytes v2 = good;
  // Byte 4 is the low byte of the format version.
  v2[4] = 2;
  EXPECT_EQ(load_error(v2, g), "unsupported format version: 2");
  Bytes flipped = good;
  // One bit flipped past the header is caught by the CRC before any decompression.
  flipped[kHeaderSize + 3] ^= 0x40;
  EXPECT_TRUE(std::regex_match(load_error(flipped, g), crc_text)) << load_error(flipped, g);
  // Cutting 9 bytes moves what the reader takes as the CRC, so the check fails.
  Bytes truncated(good.begin(), good.end() - 9);
  EXPECT_TRUE(std::regex_match(load_error(truncated, g), crc_text));

  // Well-formed files around bad payloads.
  EXPECT_EQ(load_error(make_file(Bytes()), g).rfind("decompression error: ", 0), 0u);
  EXPECT_EQ(load_error(make_file(Bytes{1, 2, 3, 4, 5, 6, 7}), g).rfind("decompression error: ", 0), 0u);
  Bytes cut = zstd(std::string(5000, 'a') + "xyz");
  // 5003 bytes of text compressed and then cut by three bytes give a truncated frame.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(load_error(make_file(cut), g).rfind("decompression error: ", 0), 0u);
  // These decompress but fail Zinc decoding. The first is a string holding a 0xff byte, the second
  // is not Zinc at all, and the third is a string with no closing quote.
  EXPECT_EQ(load_error(make_file(zstd("ver:\"3.0\"\nid\n\"\xff\"\n")), g).rfind("codec error: ", 0), 0u);
  EXPECT_EQ(load_error(make_file(zstd("not zinc at all")), g).rfind("codec error: ", 0), 0u);
  EXPECT_EQ(load_error(make_file(zstd("ver:\"3.0\"\nid\n\"abc\n")), g).rfind("codec error: ", 0), 0u);

  // Nesting far past the reader's depth limit is an error, not a crash.
  EXPECT_EQ(load_error(make_file(zstd("ver:\"3.0\"\nid,x\n@a," + std::string(100000, '[') + "\n")), g)
                .rfind("codec error: ", 0),
            0u);

  // None of them touched the graph.
  EXPECT_EQ(g.len(), 3u);
  EXPECT_EQ(g.version(), 3u);

  // A count in the header that the grid does not match is reported as
  // stored, and rows without a Ref id are skipped.
  auto odd = make_file(zstd("ver:\"3.0\"\nid,dis\n@a,\"A\"\n\"str\",\"B\"\n,\"C\"\n"), 99, 0xffffffffu);
  // Of the three rows, only @a has a Ref id. len goes from 3 to 4 and the version takes the
  // header's 99, despite the count of 0xffffffff.
  auto meta = SnapshotReader::load_from_bytes(std::span<const uint8_t>(odd), "odd", g);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->entity_count, 0xffffffffu);
  EXPECT_EQ(g.len(), 4u);
  EXPECT_EQ(g.version(), 99u);

  // A path that does not exist gives an Io error.
  EXPECT_EQ(SnapshotReader::load(dir.path() / "missing.hlss", g).error().type,
            SnapshotError::Type::Io);
}

TEST(Snapshot, DecompressionIsBounded) {
  // A bomb: a few hundred bytes that expand far past the cap.
  const std::string big(8 << 20, '\0');
  const Bytes bomb = zstd(big);
  ASSERT_LT(bomb.size(), 2000u);
  auto r = detail::decompress_bounded(bomb, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("decompressed data too large: "));
  EXPECT_TRUE(r.error().ends_with(" bytes (max 1048576)")) << r.error();
  // Exactly at the cap is fine.
  auto at_cap = detail::decompress_bounded(zstd(std::string(1 << 20, 'q')), 1 << 20);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), size_t{1} << 20);

  // Through the file checks: the same message after the prefix.
  SnapshotMeta meta;
  // Through open_payload, the bounded-decompression text appears after the "decompression error: "
  // prefix.
  auto f = detail::open_payload(make_file(bomb), 1 << 20, meta);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string().rfind("decompression error: decompressed data too large: ", 0), 0u);
}

TEST(Snapshot, ListingAndRanking) {
  TempDir dir;
  // A missing directory lists as empty rather than failing, and find_latest then finds nothing.
  EXPECT_TRUE(SnapshotWriter::list_snapshots(dir.path() / "nope")->empty());
  EXPECT_FALSE(SnapshotReader::find_latest(dir.path() / "nope")->has_value());

  // Only names ending exactly in ".hlss" and not starting with a dot are listed. x.HLSS,
  // .hidden.hlss, the .tmp file and notes.txt are left out. other.hlss is listed even though it
  // carries no version.
  for (const char* n : {"x.HLSS", ".hidden.hlss", "snapshot-3.hlss.tmp", "snapshot-9.hlss",
                        "snapshot-10.hlss", "snapshot-11.hlss", "notes.txt", "other.hlss"}) {
    touch(dir.path() / n);
  }
  auto listed = SnapshotWriter::list_snapshots(dir.path());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& p : *listed) {
    EXPECT_EQ(p.parent_path(), dir.path());
    names.push_back(p.filename().string());
  }
  // The listing order is not specified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.hlss", "snapshot-10.hlss", "snapshot-11.hlss",
                                             "snapshot-9.hlss"}));

  // Numeric order; a name without a version ranks lowest.
  std::vector<fs::path> ranked = *listed;
  // rank orders by parsed version, so 9 comes before 10 even though "snapshot-10" sorts first as
  // text.
  detail::rank(ranked);
  names.clear();
  for (const auto& p : ranked) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"other.hlss", "snapshot-9.hlss", "snapshot-10.hlss",
                                             "snapshot-11.hlss"}));
  EXPECT_EQ(SnapshotReader::find_latest(dir.path())->value().filename(), "snapshot-11.hlss");

  // The largest uint64 parses. One more overflows and is rejected, as are an empty number, a sign,
  // trailing letters, a .tmp suffix and another prefix.
  EXPECT_EQ(detail::version_from_name("snapshot-18446744073709551615.hlss"),
            std::optional<uint64_t>(18446744073709551615ull));
  for (const char* bad : {"snapshot-18446744073709551616.hlss", "snapshot-.hlss", "snapshot--1.hlss",
                          "snapshot-1a.hlss", "snapshot-1.hlss.tmp", "snap-1.hlss"}) {
    EXPECT_FALSE(detail::version_from_name(bad).has_value()) << bad;
  }
}

// An entry that cannot be read is passed over, not the end of the listing;
// a directory that keeps failing is an error, not a short list.
TEST(Snapshot, ListingSkipsUnreadableEntries) {
  // Feeds collect_snapshot_names a scripted directory. Each call returns the next name or errno,
  // and an empty optional after the list marks the end.
  auto walk = [](std::vector<detail::DirStep> steps) {
    size_t k = 0;
    return detail::collect_snapshot_names([&]() -> detail::DirStep {
      if (k < steps.size()) return steps[k++];
      return std::optional<std::string>{};
    });
  };
  using Name = std::optional<std::string>;
  // The EIO and EOVERFLOW entries are passed over, and "." and x.txt are filtered out, leaving the
  // two snapshot names in order.
  auto names = walk({Name("snapshot-1.hlss"), std::unexpected(EIO), Name("."), Name("x.txt"),
                     std::unexpected(EOVERFLOW), Name("snapshot-7.hlss")});
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"snapshot-1.hlss", "snapshot-7.hlss"}));

  std::vector<detail::DirStep> broken{Name("snapshot-1.hlss")};
  // kMaxUnreadableEntries + 1 failures in a row turn the listing into an Io error.
  for (int i = 0; i <= detail::kMaxUnreadableEntries; ++i) broken.push_back(std::unexpected(EIO));
  auto failed = walk(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().type, SnapshotError::Type::Io);
  broken.pop_back();  // one fewer in a row: skipped
  // Exactly kMaxUnreadableEntries failures in a row are tolerated, and the name after them is
  // still collected.
  broken.push_back(Name("snapshot-2.hlss"));
  EXPECT_EQ(walk(broken).value().size(), 2u);
}

TEST(Snapshot, Rotation) {
  TempDir dir;
  for (const char* n : {"snapshot-9.hlss", "snapshot-10.hlss", "snapshot-11.hlss"}) touch(dir.path() / n);
  SnapshotWriter keep2(dir.path(), 2, 3);
  // Keeping 2 of versions 9, 10 and 11 removes the lowest, snapshot-9. A second rotation finds
  // nothing to remove.
  EXPECT_EQ(keep2.rotate().value(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "snapshot-9.hlss"));
  EXPECT_EQ(SnapshotReader::find_latest(dir.path())->value().filename(), "snapshot-11.hlss");
  EXPECT_EQ(keep2.rotate().value(), 0u);

  // Writing the same version twice replaces the file.
  SharedGraph g{site_equip_point()};
  SnapshotWriter keep5(dir.path(), 5, 3);
  // site_equip_point is at version 3, so both writes target snapshot-3.hlss. The listing is 3, 10
  // and 11, three files with keep 5.
  ASSERT_TRUE(keep5.write(g).has_value());
  const Bytes first = read_bytes(dir.path() / "snapshot-3.hlss");
  ASSERT_TRUE(keep5.write(g).has_value());
  EXPECT_EQ(SnapshotWriter::list_snapshots(dir.path())->size(), 3u);
  EXPECT_NE(read_bytes(dir.path() / "snapshot-3.hlss"), first);  // newer timestamp

  // Keeping none deletes every other snapshot, never the one just written;
  // an explicit rotation then deletes it too.
  SnapshotWriter keep0(dir.path(), 0, 3);
  // Keep 0 removes 10 and 11 but spares the file just written.
  auto p = keep0.write(g);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->filename(), "snapshot-3.hlss");
  EXPECT_TRUE(fs::exists(*p));
  EXPECT_EQ(SnapshotWriter::list_snapshots(dir.path())->size(), 1u);
  EXPECT_EQ(keep0.rotate().value(), 1u);
  EXPECT_TRUE(SnapshotWriter::list_snapshots(dir.path())->empty());

  // A write of a version below the files present keeps its own file too.
  for (const char* n : {"snapshot-50.hlss", "snapshot-60.hlss"}) touch(dir.path() / n);
  // With 50 and 60 present, keeping one still keeps the new snapshot-3 and removes both higher
  // files, leaving one file.
  SnapshotWriter keep1(dir.path(), 1, 3);
  auto low = keep1.write(g);
  ASSERT_TRUE(low.has_value());
  EXPECT_TRUE(fs::exists(*low));
  EXPECT_EQ(SnapshotWriter::list_snapshots(dir.path())->size(), 1u);
  // Clears the directory before the next step.
  ASSERT_TRUE(keep0.rotate().has_value());

  // A directory that cannot be made is an I/O error.
  touch(dir.path() / "plain");
  auto blocked = SnapshotWriter(dir.path() / "plain" / "sub", 5, 3).write(g);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().to_string().rfind("I/O error: ", 0), 0u);
}

TEST(Snapshot, StaysInsideItsDirectory) {
  TempDir dir;
  TempDir outside;
  const fs::path victim = outside.path() / "victim";
  touch(victim);

  // Rotation removes a link, never what it points at.
  fs::create_symlink(victim, dir.path() / "snapshot-1.hlss");
  SnapshotWriter keep0(dir.path(), 0, 3);
  // The link counts as one removal. The link itself is gone and the file it pointed at remains.
  EXPECT_EQ(keep0.rotate().value(), 1u);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "snapshot-1.hlss"));

  // A link planted at the temporary name is not written through.
  SharedGraph g{site_equip_point()};
  fs::create_symlink(victim, dir.path() / ".snapshot-3.hlss.tmp");
  // The write fails with Io, and victim still holds its single byte.
  auto w = SnapshotWriter(dir.path(), 10, 3).write(g);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().type, SnapshotError::Type::Io);
  EXPECT_EQ(read_bytes(victim), (Bytes{'x'}));

  // A directory with a snapshot name is listed but not deleted.
  fs::remove(dir.path() / ".snapshot-3.hlss.tmp");
  // A directory with a snapshot name makes rotation fail with Io, and its contents stay.
  fs::create_directory(dir.path() / "snapshot-0.hlss");
  touch(dir.path() / "snapshot-0.hlss" / "keep");
  auto r = SnapshotWriter(dir.path(), 0, 3).rotate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().type, SnapshotError::Type::Io);
  EXPECT_TRUE(fs::exists(dir.path() / "snapshot-0.hlss" / "keep"));
}

TEST(Snapshot, ErrorTexts) {
  EXPECT_EQ(SnapshotError::io("No such file or directory").to_string(),
            "I/O error: No such file or directory");
  EXPECT_EQ(SnapshotError::invalid_magic().to_string(), "invalid magic bytes");
  EXPECT_EQ(SnapshotError::unsupported_version(513).to_string(), "unsupported format version: 513");
  // Both checksums print as eight zero-padded hex digits, so 0x1a becomes 0x0000001a.
  EXPECT_EQ(SnapshotError::checksum_mismatch(0x1a, 0xdeadbeef).to_string(),
            "CRC32 mismatch: expected 0x0000001a, got 0xdeadbeef");
  EXPECT_EQ(SnapshotError::decompression("x").to_string(), "decompression error: x");
  EXPECT_EQ(SnapshotError::codec("y").to_string(), "codec error: y");
}

// A graph holding values that the snapshot text cannot carry: the write is
// refused, naming the entity and tag, before the directory is touched; every
// value that it can carry loads back as it was.
TEST(Snapshot, HostileValuesAreRefusedOrLoadBack) {
  namespace k = quillet::kinds;
  TempDir dir;
  SnapshotWriter w(dir.path(), 2, 3);
  SharedGraph base{sample_graph()};
  // The base graph is written at version 5, then updated and written at 6. The two files' bytes
  // are kept to check that a refused write changes neither.
  ASSERT_TRUE(w.write(base).has_value());
  ASSERT_TRUE(base.update("S", HDict::from_entries({{"dis", Kind("v6")}})).has_value());
  ASSERT_TRUE(w.write(base).has_value());
  auto before = SnapshotWriter::list_snapshots(dir.path());
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);
  std::vector<std::pair<fs::path, Bytes>> kept;
  for (const auto& p : *before) kept.emplace_back(p, read_bytes(p));

  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string tag;
    Kind value;
  } cases[] = {
      {"price", Kind(k::Number(5, std::string("EUR")))},
      {"rate", Kind(k::Number(inf, std::string("euro")))},
      {"unit", Kind(k::Number(1, std::string("m s")))},
      {"year", Kind(*k::Date::from_ymd(10000, 1, 1))},
      {"link", ref("x,y")},
      {"typed", Kind(k::XStr("bin", "x"))},
      {"sym", Kind(k::Symbol("p q"))},
      {"when", Kind(k::HDateTime(k::OffsetDateTime{0, 0, 0}, "New York"))},
      {"uri", Kind(k::Uri("a`b\\c\nd"))},
      {"geo", Kind(k::Coord{-0.0, 180})},
      {"far", Kind(k::Coord{91, 0})},
      {"x y", marker()},
      {"a,b", Kind("v")},
      {"a\nb", marker()},
      {"nothing", Kind()},
      {"nested", Kind(k::List{Kind(HDict::from_entries({{"bad name", marker()}}))})},
  };
  std::vector<std::string> refused;
  for (const auto& c : cases) {
    SharedGraph g{sample_graph()};
    // Each case merges one tag into N. The write then either refuses, naming @N and the tag, or
    // produces a file that must load back equal.
    ASSERT_TRUE(g.update("N", HDict::from_entries({{c.tag, c.value}})).has_value()) << c.tag;
    auto written = w.write(g);
    if (!written) {
      refused.push_back(c.tag);
      const std::string msg = written.error().to_string();
      // The error text names the entity as @N and the tag in single quotes.
      EXPECT_NE(msg.find("entity @N, tag '" + c.tag + "'"), std::string::npos) << msg;
      // The snapshots already there are untouched.
      auto now = SnapshotWriter::list_snapshots(dir.path());
      ASSERT_TRUE(now.has_value());
      ASSERT_EQ(now->size(), kept.size()) << c.tag;
      for (const auto& [p, bytes] : kept) EXPECT_EQ(read_bytes(p), bytes) << c.tag;
      continue;
    }
    SharedGraph dst{EntityGraph()};
    auto loaded = SnapshotReader::load(*written, dst);
    ASSERT_TRUE(loaded.has_value()) << c.tag << ": " << loaded.error().to_string();
    // An accepted value must load with no skipped rows and the same debug text for every entity.
    EXPECT_EQ(loaded->skipped_rows, 0u);
    EXPECT_EQ(dst.len(), g.len());
    for (const auto& e : g.all_entities())
      EXPECT_EQ(quillet::kinds::debug(Kind(*dst.get(id_of(e)))), quillet::kinds::debug(Kind(e)))
          << c.tag;
    // Back to the two snapshots of the base graph for the next case.
    fs::remove(*written);
    // sample_graph plus one update is at version 6, so the write replaced the base's
    // snapshot-6.hlss and removing it deleted that file. Rewriting the kept bytes restores both
    // base snapshots.
    for (const auto& [p, bytes] : kept) std::ofstream(p, std::ios::binary).write(
        reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Four of the sixteen cases load back: price, rate, uri and geo. The other twelve are refused,
  // in case order.
  EXPECT_EQ(refused, (std::vector<std::string>{"unit", "year", "link", "typed", "sym", "when",
                                                "far", "x y", "a,b", "a\nb", "nothing", "nested"}));
}

// Rows that a load cannot use are counted and described, never dropped
// silently.
TEST(Snapshot, SkippedRowsAreReported) {
  const std::string text =
      "ver:\"3.0\"\nid,dis\n@a,\"one\"\nN,\"no id\"\n\"text\",\"not a ref\"\n@S,\"clash\"\n@b,\"two\"\n";
  // Rows are counted from 0. Row 1 has a null id and row 2 has a string id, so both lack a Ref.
  // Row 3 is @S, which already exists. Rows 0 and 4 are added.
  const Bytes file = make_file(zstd(text), 9, 5);
  SharedGraph g{site_equip_point()};
  auto meta = SnapshotReader::load_from_bytes(std::span<const uint8_t>(file), "mem", g);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->skipped_rows, 3u);
  EXPECT_EQ(meta->skipped, (std::vector<std::string>{
                               "row 1: no Ref id", "row 2: no Ref id",
                               "row 3: @S: " + quillet::graph::GraphError::already_exists("S").to_string()}));
  // The fixture's three entities plus a and b make five. S keeps its own tags rather than the
  // file's dis.
  EXPECT_EQ(g.len(), 5u);
  EXPECT_FALSE(g.get("S")->has("dis"));
}
