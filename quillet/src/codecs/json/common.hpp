// Pieces shared by the two JSON codecs: uniform access to the two JSON trees
// that they read (simdjson's DOM and util::JsonValue), member lists in key
// order, and the date, time and float texts.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/util/json_writer.hpp"
#include "util/json_read.hpp"

namespace quillet::codecs::json::detail {

using data::HCol;
using data::HDict;
using data::HGrid;
using kinds::Kind;

enum class JType : uint8_t { Null, Bool, Number, String, Array, Object };

inline CodecError fail(std::string msg) { return CodecError::parse(std::move(msg), 0); }

// simdjson DOM elements.
struct SimdAccess {
  using Elem = simdjson::dom::element;
  static JType type(Elem e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::NULL_VALUE: return JType::Null;
      case element_type::BOOL: return JType::Bool;
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE: return JType::Number;
      case element_type::STRING: return JType::String;
      case element_type::ARRAY: return JType::Array;
      case element_type::OBJECT: return JType::Object;
    }
    return JType::Null;
  }
  static bool boolean(Elem e) { return e.get_bool().value_unsafe(); }
  static double number(Elem e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
      case element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
      default: return e.get_double().value_unsafe();
    }
  }
  static std::string_view string(Elem e) { return e.get_string().value_unsafe(); }
  // The number of elements of an array (counted in the parsed document).
  static size_t count(Elem e) {
    simdjson::dom::array arr;
    return e.get(arr) == simdjson::SUCCESS ? arr.size() : 0;
  }
  // Calls f(element) for each array element until f returns false.
  template <class F>
  static bool each_elem(Elem e, F&& f) {
    simdjson::dom::array arr;
    if (e.get(arr) != simdjson::SUCCESS) return true;
    for (Elem x : arr)
      if (!f(x)) return false;
    return true;
  }
  template <class F>
  static void each_member(Elem e, F&& f) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return;
    for (auto kv : obj) f(kv.key, kv.value);
  }
};

// util::JsonValue trees (objects are already sorted and unique).
struct TreeAccess {
  using Elem = const util::JsonValue*;
  static JType type(Elem e) {
    using T = util::JsonValue::Type;
    switch (e->type()) {
      case T::Null: return JType::Null;
      case T::Bool: return JType::Bool;
      case T::Int:
      case T::UInt:
      case T::Double: return JType::Number;
      case T::String: return JType::String;
      case T::Array: return JType::Array;
      case T::Object: return JType::Object;
    }
    return JType::Null;
  }
  static bool boolean(Elem e) { return e->as_bool(); }
  static double number(Elem e) { return e->as_double(); }
  static std::string_view string(Elem e) { return e->as_string(); }
  static size_t count(Elem e) { return e->as_array().size(); }
  template <class F>
  static bool each_elem(Elem e, F&& f) {
    for (const auto& x : e->as_array())
      if (!f(&x)) return false;
    return true;
  }
  template <class F>
  static void each_member(Elem e, F&& f) {
    for (const auto& [k, v] : e->as_object()) f(std::string_view(k), &v);
  }
};

// The members of an object in ascending byte order of their keys, each key
// once (of a repeated key the last wins).
template <class A>
using Members = std::vector<std::pair<std::string_view, typename A::Elem>>;

// Byte order of keys.  (Keys are short: plain loops beat calls to memcmp.)
inline bool key_less(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

inline bool key_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <class A>
void collect_members(typename A::Elem e, Members<A>& out) {
  out.clear();
  A::each_member(e, [&](std::string_view k, typename A::Elem v) { out.emplace_back(k, v); });
  bool sorted = true;
  for (size_t i = 1; i < out.size(); ++i)
    if (!key_less(out[i - 1].first, out[i].first)) {
      sorted = false;
      break;
    }
  if (sorted) return;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  size_t w = 0;
  for (size_t r = 0; r < out.size(); ++r) {
    if (w > 0 && key_eq(out[w - 1].first, out[r].first))
      out[w - 1].second = out[r].second;
    else
      out[w++] = out[r];
  }
  out.resize(w);
}

template <class A>
const typename A::Elem* find_member(const Members<A>& m, std::string_view key) {
  if (m.size() <= 8) {
    for (const auto& kv : m)
      if (key_eq(kv.first, key)) return &kv.second;
    return nullptr;
  }
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const auto& a, std::string_view k) { return key_less(a.first, k); });
  if (it != m.end() && key_eq(it->first, key)) return &it->second;
  return nullptr;
}

// A pool of member lists, one per nesting level, so that decoding a large
// document does not allocate a list per object.
template <class A>
class MemberPool {
 public:
  Members<A>& acquire() {
    if (used_ == lists_.size()) lists_.emplace_back();
    return lists_[used_++];
  }
  void release() { --used_; }

 private:
  std::deque<Members<A>> lists_;  // stable references while growing
  size_t used_ = 0;
};

template <class A>
struct MemberLease {
  MemberPool<A>& pool;
  Members<A>& list;
  explicit MemberLease(MemberPool<A>& p) : pool(p), list(p.acquire()) {}
  ~MemberLease() { pool.release(); }
  MemberLease(const MemberLease&) = delete;
  MemberLease& operator=(const MemberLease&) = delete;
};

// ---- writing ---------------------------------------------------------------------

// What the two versions' writers share: lists, dicts and the writer.  `D`
// (the version's writer) supplies kind(const Kind&) and grid(const HGrid&).
inline constexpr std::string_view kTooDeepToWrite = "value nested too deeply to be written as JSON";

template <class W, class D>
struct EncoderBase {
  W& w;
  std::string buf;  // scratch text of one value
  // Nesting of the containers being written, in JSON levels (a grid takes
  // three: its object, its rows and a row).  Deeper than the readers read,
  // a value is written as null and the write fails with kTooDeepToWrite.
  size_t depth = 0;
  static constexpr size_t kMaxWriteDepth = 120;
  // The first value that could not be written so that it reads back; the
  // write as a whole fails with it.
  std::optional<std::string> failure;

  void refuse(std::string msg) {
    if (!failure) failure = std::move(msg);
    w.null();
  }

  explicit EncoderBase(W& writer) : w(writer) {}
  D& self() { return static_cast<D&>(*this); }

  bool enter(size_t levels) {
    if (depth + levels > kMaxWriteDepth) {
      refuse(std::string(kTooDeepToWrite));
      return false;
    }
    depth += levels;
    return true;
  }

  void list(const kinds::List& l) {
    if (!enter(1)) return;
    w.begin_array();
    for (const Kind& e : l) self().kind(e);
    w.end_array();
    depth -= 1;
  }

  // Tags come in ascending byte order of their names (the dict keeps them so).
  void dict(const HDict& d) {
    if (!enter(1)) return;
    w.begin_object();
    for (const auto& [name, val] : d) {
      w.key(name);
      self().kind(val);
    }
    w.end_object();
    depth -= 1;
  }

  // Writes a list, dict or grid; false for any other kind.
  bool container(const Kind& k) {
    switch (k.tag()) {
      case kinds::Tag::List: list(std::get<kinds::List>(k)); return true;
      case kinds::Tag::Dict: dict(*k.dict()); return true;
      case kinds::Tag::Grid:
        if (enter(3)) {
          self().grid(*k.grid());
          depth -= 3;
        }
        return true;
      default: return false;
    }
  }
};



// ---- reading ---------------------------------------------------------------------

// The text parsed into a simdjson document; failures as CodecError::Parse.
CodecResult<util::json_read::Document> read_document(std::string_view text);

// What the two versions' readers share: plain JSON values, dicts, the grid
// frame and the first failure.  `D` (the version's reader) supplies
//   bool string(std::string_view s, Kind& out);       // a JSON string
//   bool object(const Members<A>& m, Kind& out);      // a JSON object
//   bool col(const Members<A>& m, HGrid& g);          // one column object
//   static constexpr kMetaSkip(key, value);           // grid meta members left out
// Values are built in place in their final slot.
template <class A, class D>
struct DecoderBase {
  using E = typename A::Elem;
  MemberPool<A> pool;
  std::optional<CodecError> err;  // the first failure

  D& self() { return static_cast<D&>(*this); }

  bool failed(CodecError e) {
    err = std::move(e);
    return false;
  }
  bool failed(std::string msg) { return failed(fail(std::move(msg))); }

  // Decodes `e` into `out`; on failure sets `err` and returns false.
  bool kind(E e, Kind& out) {
    switch (A::type(e)) {
      case JType::Null: out.emplace<kinds::Null>(); return true;
      case JType::Bool: out.emplace<bool>(A::boolean(e)); return true;
      case JType::Number: out.emplace<kinds::Number>(A::number(e)); return true;
      case JType::String: return self().string(A::string(e), out);
      case JType::Array: {
        auto& items = out.emplace<kinds::List>();
        items.reserve(A::count(e));
        return A::each_elem(e, [&](E x) { return kind(x, items.emplace_back()); });
      }
      case JType::Object: {
        MemberLease<A> lease(pool);
        collect_members<A>(e, lease.list);
        return self().object(lease.list, out);
      }
    }
    return true;
  }

  // A dict of the members, without those that `skip(key, value)` names when
  // given.
  template <class Skip = std::nullptr_t>
  bool dict(const Members<A>& m, Skip skip, HDict& out) {
    std::vector<HDict::Entry> entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) {
      if constexpr (std::is_same_v<Skip, std::nullptr_t>) {
      } else if constexpr (std::is_convertible_v<Skip, const char*>) {
        if (k == std::string_view(skip)) continue;
      } else {
        if (skip(k, v)) continue;
      }
      auto& entry = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                                         std::forward_as_tuple());
      if (!kind(v, entry.second)) return false;
    }
    // The members come in ascending key order, as the dict keeps them.
    out = HDict::from_entries(std::move(entries));
    return true;
  }

  // Calls f(members) with the sorted members of the object `e`.
  template <class F>
  bool with_members(E e, F&& f) {
    MemberLease<A> lease(pool);
    collect_members<A>(e, lease.list);
    return f(lease.list);
  }

  // The grid members: `meta` (less D::kMetaSkip), `cols` and `rows`.
  bool grid(const Members<A>& m, HGrid& g) {
    if (auto* meta = find_member<A>(m, "meta"); meta && A::type(*meta) == JType::Object) {
      if (!with_members(*meta, [&](const Members<A>& mm) { return dict(mm, D::kMetaSkip, g.meta); }))
        return false;
    }
    if (auto* cols = find_member<A>(m, "cols"); cols && A::type(*cols) == JType::Array) {
      g.cols.reserve(A::count(*cols));
      const bool ok = A::each_elem(*cols, [&](E c) {
        if (A::type(c) != JType::Object) return failed("col must be a JSON object");
        return with_members(c, [&](const Members<A>& cm) { return self().col(cm, g); });
      });
      if (!ok) return false;
    }
    if (auto* rows = find_member<A>(m, "rows"); rows && A::type(*rows) == JType::Array) {
      g.rows.reserve(A::count(*rows));
      return A::each_elem(*rows, [&](E r) {
        if (A::type(r) != JType::Object) return failed("row must be a JSON object");
        return with_members(r, [&](const Members<A>& rm) {
          return dict(rm, nullptr, g.rows.emplace_back());
        });
      });
    }
    return true;
  }

  // The result of a decode that filled `v`.
  template <class T>
  CodecResult<T> result(bool ok, T&& v) {
    if (!ok) return std::unexpected(std::move(*err));
    return std::move(v);
  }
};

// The entry points that both versions offer, over a version's reader `Dec`
// and writer `Enc` (class templates over the tree access and the writer).
// Texts go first to the version's quick reader `Fast` (fast.hpp) when it has
// one, and to `Dec` when that gives up.
template <template <class> class Dec, class Fast = void>
struct Reading {
  static CodecResult<Kind> kind(const util::JsonValue& json) {
    Dec<TreeAccess> d;
    Kind out;
    const bool ok = d.kind(&json, out);
    return d.result(ok, std::move(out));
  }
  static CodecResult<HGrid> grid(const util::JsonValue& json) {
    if (!json.is_object()) return std::unexpected(fail("grid must be a JSON object"));
    return grid_of<TreeAccess>(&json);
  }
  static CodecResult<HGrid> grid_text(std::string_view text) {
    auto doc = read_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (SimdAccess::type(doc->root) != JType::Object)
      return std::unexpected(fail("grid must be a JSON object"));
    if constexpr (!std::is_void_v<Fast>) {
      // Scoped: what a quick read that gave up built is gone before the
      // thorough read starts.
      HGrid g;
      if (Fast().grid(doc->root.get_object().value_unsafe(), g)) return g;
    }
    return grid_of<SimdAccess>(doc->root);
  }
  static CodecResult<Kind> scalar_text(std::string_view text) {
    auto doc = read_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if constexpr (!std::is_void_v<Fast>) {
      Kind k;
      if (Fast().kind(doc->root, k)) return k;
    }
    Dec<SimdAccess> d;
    Kind out;
    const bool ok = d.kind(doc->root, out);
    return d.result(ok, std::move(out));
  }

 private:
  template <class A>
  static CodecResult<HGrid> grid_of(typename A::Elem e) {
    Dec<A> d;
    Members<A> m;
    collect_members<A>(e, m);
    HGrid g;
    const bool ok = d.grid(m, g);
    return d.result(ok, std::move(g));
  }
};

template <template <class> class Enc>
struct Writing {
  // `put(encoder)` written into a tree.
  template <class F>
  static CodecResult<util::JsonValue> tree(F&& put) {
    util::JsonBuilder b;
    Enc<util::JsonBuilder> e{b};
    put(e);
    if (e.failure) return std::unexpected(CodecError::encoding(std::move(*e.failure)));
    return b.take();
  }
  // `put(encoder)` written as text.
  template <class F>
  static CodecResult<std::string> text(F&& put) {
    std::string out;
    util::JsonWriter w(out);
    Enc<util::JsonWriter> e{w};
    put(e);
    if (e.failure) return std::unexpected(CodecError::encoding(std::move(*e.failure)));
    return out;
  }
  template <class F>
  static CodecResult<void> stream(util::JsonWriter& w, F&& put) {
    Enc<util::JsonWriter> e{w};
    put(e);
    if (e.failure) return std::unexpected(CodecError::encoding(std::move(*e.failure)));
    return {};
  }
};

// ---- texts ---------------------------------------------------------------------

// Date as YYYY-MM-DD; years outside 0..9999 with a sign.
void append_date(std::string& out, const kinds::Date& d);
// The local date-time, the fraction of a second and the offset as +HH:MM.  An
// offset with a seconds part is shown truncated to whole minutes, and the
// local time is that of the offset shown, so the text keeps the instant.
void append_datetime(std::string& out, const kinds::OffsetDateTime& dt);

// The date pattern "%Y-%m-%d".  Errors are descriptions of the fault.
std::expected<kinds::Date, std::string> parse_date(std::string_view s);
// "%H:%M:%S" with an optional fraction of a second.
std::expected<kinds::Time, std::string> parse_time(std::string_view s);
// A date, "T", a time with an optional fraction, and an offset ("Z" or
// +HH:MM / -HH:MM).
std::expected<kinds::OffsetDateTime, std::string> parse_datetime(std::string_view s);
// Decimal text to float: an optional sign, digits with an optional fraction
// and exponent, or the words inf, infinity and nan in any letter case.
std::expected<double, std::string> parse_std_float(std::string_view s);

}  // namespace quillet::codecs::json::detail
