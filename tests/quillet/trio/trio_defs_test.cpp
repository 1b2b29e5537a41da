// The standard def text reads with the Trio reader.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quillet/codecs/trio.hpp"
#include "quillet/embedded.hpp"

namespace {

using quillet::codecs::trio::parser::decode_grid;
using quillet::kinds::Kind;

TEST(TrioDefs, StandardDefsRead) {
  // Binary mode keeps the file's bytes exactly as stored, line endings included, so the size check
  // against the embedded copy compares like with like.
  std::ifstream in(TARNWICK_DATA_DIR "/defs.trio", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " TARNWICK_DATA_DIR "/defs.trio";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();

  const auto from_file = decode_grid(file);
  // The record count pins the data file. Adding or removing a def changes it, and the front()
  // calls below rely on it being non-zero.
  ASSERT_EQ(from_file.rows.size(), 719u);

  const auto embedded = quillet::embedded::defs_trio();
  // Comparing sizes first gives a short failure message. The grid comparison then checks that the
  // embedded copy reads to the same records.
  EXPECT_EQ(embedded.size(), file.size());
  const auto from_embedded = decode_grid(embedded);
  EXPECT_EQ(from_embedded, from_file);

  // Every record is a def with a symbol; multi-line docs keep their lines.
  for (const auto& row : from_file.rows) {
    const Kind* def = row.get("def");
    ASSERT_NE(def, nullptr);
    ASSERT_TRUE(def->is<quillet::kinds::Symbol>()) << quillet::kinds::debug(*def);
  }
  const auto& first = from_file.rows.front();
  EXPECT_EQ(*first.get("def"), Kind(quillet::kinds::Symbol("absorption")));
  EXPECT_EQ(*first.get("is"), Kind(quillet::kinds::List{Kind(quillet::kinds::Symbol("marker"))}));
  EXPECT_EQ(*first.get("wikipedia"),
            Kind(quillet::kinds::Uri("https://en.wikipedia.org/wiki/Absorption_refrigerator")));
  bool found_doc = false;
  for (const auto& row : from_file.rows) {
    if (*row.get("def") == Kind(quillet::kinds::Symbol("ac-elec-meter"))) {
      // The continuation lines lose their indentation and are joined by one line feed, with no
      // trailing one.
      EXPECT_EQ(*row.get("doc"), Kind("AC Electricity meter.\nSee `docHaystack::Meters` chapter."));
      found_doc = true;
    }
  }
  EXPECT_TRUE(found_doc);
}

}  // namespace
