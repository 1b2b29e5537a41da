// Pieces shared by the two JSON codecs: uniform access to the two JSON trees
// that they read (simdjson's DOM and util::JsonValue), member lists in key
// order, and the date, time and float texts.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/util/json_writer.hpp"

namespace quillet::codecs::json::detail {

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

// Byte order of keys; most keys differ in their first byte.
inline bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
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
    if (w > 0 && out[w - 1].first == out[r].first)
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
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const auto& a, std::string_view k) { return key_less(a.first, k); });
  if (it != m.end() && it->first == key) return &it->second;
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
