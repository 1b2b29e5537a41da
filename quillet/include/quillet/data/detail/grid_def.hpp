// HCol and HGrid.  Included from kinds/kind.hpp only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::data {

struct HCol {
  std::string name;
  HDict meta;

  HCol() = default;
  explicit HCol(std::string n) : name(std::move(n)) {}
  HCol(std::string n, HDict m) : name(std::move(n)), meta(std::move(m)) {}

  friend bool operator==(const HCol&, const HCol&) = default;
};

struct HGrid {
  HDict meta;
  std::vector<HCol> cols;
  std::vector<HDict> rows;

  HGrid() = default;
  HGrid(HDict m, std::vector<HCol> c, std::vector<HDict> r)
      : meta(std::move(m)), cols(std::move(c)), rows(std::move(r)) {}

  // Rows behind shared handles: a handle that is the last one is moved out,
  // a dict still shared elsewhere is copied.
  static HGrid from_parts_arc(HDict meta, std::vector<HCol> cols,
                              std::vector<std::shared_ptr<HDict>> rows);

  // The first column with exactly that name.
  const HCol* col(std::string_view name) const;
  HCol* col(std::string_view name);
  bool is_err() const { return meta.has("err"); }

  friend bool operator==(const HGrid&, const HGrid&) = default;
};

}  // namespace quillet::data
