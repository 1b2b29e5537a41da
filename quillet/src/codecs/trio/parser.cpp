// Trio reader.
//
// One pass over the text, line by line, as slices of the input.  A record's
// tags are gathered into one vector and turned into a dict at the record's
// end; a pending multi-line value keeps slices of its content lines and is
// joined once when it completes.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codecs/trio/text.hpp"
#include "quillet/codecs/trio.hpp"
#include "quillet/codecs/zinc.hpp"

namespace quillet::codecs::trio::parser {

namespace {

using detail::trim_ws;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Separator: three or more characters, all '-'.
bool is_separator(std::string_view t) {
  if (t.size() < 3) return false;
  for (char c : t) {
    if (c != '-') return false;
  }
  return true;
}

bool same_names(const HDict& a, const HDict& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
  }
  return true;
}

bool is_comment(std::string_view t) { return t.size() >= 2 && t[0] == '/' && t[1] == '/'; }

// A value text that is exactly one Zinc scalar gives that value; anything
// else gives the text itself as a Str.
Kind read_value(std::string_view text) {
  zinc::ZincParser p(text);
  auto v = p.parse_scalar();
  if (v) return std::move(*v);
  return Kind(std::string(text));
}

// The dict of the pairs, last value of a repeated name winning.  Records
// usually come with their names ascending (the writer sorts them): those
// are appended in place and `tags` keeps its buffer for the next record.
HDict build_dict(std::vector<HDict::Entry>& tags) {
  bool ascending = true;
  for (size_t i = 1; i < tags.size(); ++i) {
    if (!(tags[i - 1].first < tags[i].first)) {
      ascending = false;
      break;
    }
  }
  if (!ascending) return HDict::from_entries(std::move(tags));
  HDict d;
  d.reserve(tags.size());
  for (auto& [name, val] : tags) d.set(std::move(name), std::move(val));
  tags.clear();
  return d;
}

class Reader {
 public:
  HGrid run(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      const size_t nl = text.find('\n', start);
      const size_t end = nl == std::string_view::npos ? text.size() : nl;
      line(text.substr(start, end - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    end_record();
    return std::move(grid_);
  }

 private:
  void line(std::string_view raw) {
    const std::string_view t = trim_ws(raw);
    if (is_separator(t)) {
      end_record();
      return;
    }
    if (is_comment(t)) return;
    if (pending_) {
      if (raw.size() >= 2 && raw[0] == ' ' && raw[1] == ' ') {
        content_.push_back(raw.substr(2));
        return;
      }
      if (!raw.empty() && raw[0] == '\t') {
        content_.push_back(raw.substr(1));
        return;
      }
      complete_pending();
    }
    if (t.empty()) return;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
      tags_.emplace_back(std::string(t), Kind(kinds::Marker{}));
      return;
    }
    const std::string_view name = trim_ws(t.substr(0, colon));
    const std::string_view val = trim_ws(t.substr(colon + 1));
    if (val.empty()) {
      pending_ = true;
      pending_name_ = name;
      content_.clear();
      return;
    }
    tags_.emplace_back(std::string(name), read_value(val));
  }

  void complete_pending() {
    if (!pending_) return;
    pending_ = false;
    std::string s;
    if (!content_.empty()) {
      size_t n = content_.size() - 1;
      for (auto c : content_) n += c.size();
      s.reserve(n);
      for (size_t i = 0; i < content_.size(); ++i) {
        if (i) s.push_back('\n');
        s.append(content_[i]);
      }
    }
    tags_.emplace_back(std::string(pending_name_), Kind(std::move(s)));
    content_.clear();
  }

  void end_record() {
    complete_pending();
    if (tags_.empty()) return;
    HDict row = build_dict(tags_);
    tags_.clear();
    // Columns in order of first appearance; a record's names come ascending.
    // Records usually repeat the names of the one before: then there is
    // nothing new to look up.
    if (!grid_.rows.empty() && same_names(grid_.rows.back(), row)) {
      grid_.rows.push_back(std::move(row));
      return;
    }
    detail::for_each_sorted(row, [&](const std::string& name, const Kind&) {
      if (seen_.find(name) == seen_.end()) {
        seen_.emplace(name);
        grid_.cols.emplace_back(name);
      }
      return true;
    });
    grid_.rows.push_back(std::move(row));
  }

  HGrid grid_;
  std::vector<HDict::Entry> tags_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> seen_;
  bool pending_ = false;
  std::string_view pending_name_;
  std::vector<std::string_view> content_;
};

}  // namespace

HDict tags_to_dict(std::vector<HDict::Entry> tags) { return build_dict(tags); }

HGrid decode_grid(std::string_view text) { return Reader().run(text); }

}  // namespace quillet::codecs::trio::parser
