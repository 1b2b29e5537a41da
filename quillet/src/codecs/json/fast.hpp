// The quick road for reading parsed JSON: one pass over simdjson's document
// in text order, each value built in its final place, with no member lists
// gathered, sorted or searched.
//
// It takes only the common shape of a document: every object's keys in
// strictly ascending byte order (so each key once), the form that both
// writers produce.  Then the order in which the members stand is the order in
// which the thorough reader (DecoderBase) visits them, and both read the same
// values.  Anything else -- another key order, a repeated key, a value that
// does not decode -- makes it give up (false; what it built is dropped), and
// the caller reads the same document the thorough way, which gives every
// error its message.  So this road never decides an outcome on its own: at
// worst it costs one more walk over the document.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/json/common.hpp"

namespace quillet::codecs::json::detail::fast {

namespace dom = simdjson::dom;
using Elem = dom::element;

// Whether `s` is the literal `lit`: unrolled, with no call to memcmp (the
// readers compare every member name and kind name this way).
template <size_t N>
inline bool is(std::string_view s, const char (&lit)[N]) {
  if (s.size() != N - 1) return false;
  for (size_t i = 0; i < N - 1; ++i)
    if (s[i] != lit[i]) return false;
  return true;
}

// Walks the members of `obj` in order, each key after the one before it:
// f(key, value) -> bool.
template <class F>
inline bool each_field(dom::object obj, F&& f) {
  std::string_view prev;
  bool first = true;
  for (dom::key_value_pair kv : obj) {
    if (!first && !key_less(prev, kv.key)) return false;
    first = false;
    prev = kv.key;
    if (!f(kv.key, kv.value)) return false;
  }
  return true;
}

inline double number(Elem e) { return SimdAccess::number(e); }
inline bool is_string(Elem e) { return e.type() == dom::element_type::STRING; }
inline std::string_view string(Elem e) { return e.get_string().value_unsafe(); }
inline dom::object object(Elem e) { return e.get_object().value_unsafe(); }
inline dom::array array(Elem e) { return e.get_array().value_unsafe(); }

// What becomes of one member of an object read as a dict.
enum class Member : uint8_t { Keep, Drop, GiveUp };

// What both versions' readers share.  `D` supplies
//   bool string(std::string_view s, Kind& out);
//   bool object(dom::object obj, Kind& out);
//   bool col(dom::object obj, HGrid& g);
//   static bool meta_skip(std::string_view key, Elem value);  // meta members left out
template <class D>
struct ReaderBase {
  using Entries = std::vector<HDict::Entry>;

  D& self() { return static_cast<D&>(*this); }

  bool kind(Elem e, Kind& out) {
    using T = dom::element_type;
    switch (e.type()) {
      case T::NULL_VALUE: out.emplace<kinds::Null>(); return true;
      case T::BOOL: out.emplace<bool>(e.get_bool().value_unsafe()); return true;
      case T::INT64:
      case T::UINT64:
      case T::DOUBLE: out.emplace<kinds::Number>(number(e)); return true;
      case T::STRING: return self().string(string(e), out);
      case T::ARRAY: return list(array(e), out.emplace<kinds::List>());
      case T::OBJECT: return self().object(object(e), out);
    }
    return false;
  }

  bool list(dom::array arr, kinds::List& out) {
    out.reserve(arr.size());
    for (Elem x : arr)
      if (!kind(x, out.emplace_back())) return false;
    return true;
  }

  // A dict of the members of `obj` as `filter(key, value)` says of each.
  template <class Filter>
  bool dict(dom::object obj, HDict& out, Filter&& filter) {
    Entries entries;
    entries.reserve(obj.size());
    const bool ok = each_field(obj, [&](std::string_view k, Elem v) {
      if (const Member m = filter(k, v); m != Member::Keep) return m == Member::Drop;
      auto& e = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                                     std::forward_as_tuple());
      return kind(v, e.second);
    });
    if (!ok) return false;
    out = HDict::from_entries(std::move(entries));
    return true;
  }
  bool dict(dom::object obj, HDict& out) {
    return dict(obj, out, [](std::string_view, Elem) { return Member::Keep; });
  }

  // One member of a grid object; members other than `meta`, `cols` and
  // `rows` of the right JSON type are passed over.
  bool grid_member(std::string_view k, Elem v, HGrid& g) {
    using T = dom::element_type;
    if (is(k, "meta") && v.type() == T::OBJECT)
      return dict(object(v), g.meta, [](std::string_view mk, Elem mv) {
        return D::meta_skip(mk, mv) ? Member::Drop : Member::Keep;
      });
    if (is(k, "cols") && v.type() == T::ARRAY) {
      const dom::array cols = array(v);
      g.cols.reserve(cols.size());
      for (Elem c : cols)
        if (c.type() != T::OBJECT || !self().col(object(c), g)) return false;
      return true;
    }
    if (is(k, "rows") && v.type() == T::ARRAY) {
      const dom::array rows = array(v);
      g.rows.reserve(rows.size());
      for (Elem r : rows)
        if (r.type() != T::OBJECT || !dict(object(r), g.rows.emplace_back())) return false;
      return true;
    }
    return true;
  }

  bool grid(dom::object obj, HGrid& g) {
    return each_field(obj, [&](std::string_view k, Elem v) { return grid_member(k, v, g); });
  }
};

}  // namespace quillet::codecs::json::detail::fast
