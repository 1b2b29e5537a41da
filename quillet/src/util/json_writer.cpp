/*
 * Writes JSON text and keeps a small JSON value tree. JsonValue stores each object as a member
 * list sorted by key with no repeated key, and find and set binary-search it. JsonWriter appends
 * to the caller's string and keeps one "still empty" flag per open container, which decides where
 * commas and pretty-printed breaks go. JsonBuilder grows a JsonValue from open, put and close
 * calls through a stack of pointers into the tree. String escaping tests eight bytes at a time and
 * writes short strings straight into space grown for the worst case.
 */
#include "quillet/util/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "quillet/util/float_text.hpp"

namespace quillet::util {

namespace {

// Bytes that need an escape: the quote, the backslash and control characters.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Filled at compile time from needs_escape, so each per-byte test in the loops below is one
// indexed load.
struct EscapeTable {
  bool esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; ++c) esc[c] = needs_escape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscape;

// Whether any of the 8 bytes of `w` needs an escape (below 0x20, '"' or '\\').
inline bool word_needs_escape(uint64_t w) {
  // After the XORs, a byte equal to the quote or the backslash becomes zero. Each
  // subtract-and-mask sets a byte's high bit when that byte is below 0x20 or is zero. Bytes of
  // 0x80 and up are masked out by ~w, so UTF-8 passes. Only the any-byte answer is used, so a
  // borrow carried on from a matching byte cannot change the result. Byte order does not matter
  // because every byte is tested alike.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t lt20 = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t zq = (q - kOnes) & ~q;
  const uint64_t zb = (b - kOnes) & ~b;
  return ((lt20 | zq | zb) & kHigh) != 0;
}

// `run` marks the first plain byte not yet copied. Plain stretches are appended whole just before
// each escape and once at the end. For a"b, "a" is appended, then the escaped quote, then "b".
void append_escaped_body(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    // Skip eight plain bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    // The word loop stops with fewer than eight bytes left or at a word holding a byte to escape,
    // so the bytes are then tested one at a time until the next escape.
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscape.esc[c]) {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, end);
}

bool key_less(const JsonValue::Member& m, std::string_view k) { return m.first < k; }

}  // namespace

// Longer texts take the run-copying path. Shorter ones reserve 6 bytes per input byte plus the two
// quotes (386 for 64 bytes), so the writes below never need a bounds check.
void append_json_string(std::string& out, std::string_view s) {
  if (s.size() > 64) {
    out.push_back('"');
    append_escaped_body(out, s);
    out.push_back('"');
    return;
  }
  // Short texts (most keys and values): write the bytes in place, with room
  // for the longest escape of every byte.
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t old = out.size();
  out.resize_and_overwrite(old + s.size() * 6 + 2, [&](char* buf, size_t) {
    char* p = buf + old;
    *p++ = '"';
    const char* q = s.data();
    const char* end = q + s.size();
    while (q < end) {
      if (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        if (!word_needs_escape(w)) {
          std::memcpy(p, q, 8);
          p += 8;
          q += 8;
          continue;
        }
      }
      const char ch = *q++;
      const auto c = static_cast<unsigned char>(ch);
      if (!kEscape.esc[c]) {
        *p++ = ch;
        continue;
      }
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\t': *p++ = 't'; break;
        case '\n': *p++ = 'n'; break;
        case '\f': *p++ = 'f'; break;
        case '\r': *p++ = 'r'; break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 15];
      }
    }
    *p++ = '"';
    // The length returned becomes the string's size, so the unused part of the worst-case space is
    // dropped.
    return static_cast<size_t>(p - buf);
  });
}

// ---- JsonValue ---------------------------------------------------------------

JsonValue JsonValue::object(std::vector<Member> members) {
  // Sorting keeps members with equal keys in their input order, and each later one overwrites the
  // earlier. {b:1, a:2, b:3} becomes [a:2, b:3]. find and set depend on this sorted, unique order.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object obj;
  obj.reserve(members.size());
  for (auto& m : members) {
    if (!obj.empty() && obj.back().first == m.first)
      obj.back().second = std::move(m.second);
    else
      obj.push_back(std::move(m));
  }
  JsonValue v;
  v.v_ = std::move(obj);
  return v;
}

// Int and UInt are converted, which can round values past 2^53. Every other type gives 0.0.
double JsonValue::as_double() const {
  switch (type()) {
    case Type::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Type::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: return 0.0;
  }
}

namespace {
// The held T, or an empty T when the value holds something else.
template <class T, class V>
const T& held_or_empty(const V& v) {
  // One empty T per type lives for the whole program, so the returned reference never dangles.
  static const T kEmpty;
  auto* p = std::get_if<T>(&v);
  return p ? *p : kEmpty;
}
// The held T, after making the value an empty T when it holds something else.
template <class T, class V>
T& held_or_reset(V& v) {
  // The non-const accessors discard a value of another type. Calling as_object() on a string turns
  // it into an empty object.
  if (!std::holds_alternative<T>(v)) v = T{};
  return std::get<T>(v);
}
}  // namespace

const std::string& JsonValue::as_string() const { return held_or_empty<std::string>(v_); }
const JsonValue::Array& JsonValue::as_array() const { return held_or_empty<Array>(v_); }
JsonValue::Array& JsonValue::as_array() { return held_or_reset<Array>(v_); }
const JsonValue::Object& JsonValue::as_object() const { return held_or_empty<Object>(v_); }
JsonValue::Object& JsonValue::as_object() { return held_or_reset<Object>(v_); }

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& obj = as_object();
  auto it = std::lower_bound(obj.begin(), obj.end(), key, key_less);
  if (it != obj.end() && it->first == key) return &it->second;
  return nullptr;
}

// On a value that is not an object, as_object() first makes it an empty object. Inserting at the
// lower bound keeps the keys sorted, and an existing key is overwritten in place.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
  auto& obj = as_object();
  auto it = std::lower_bound(obj.begin(), obj.end(), std::string_view(key), key_less);
  if (it != obj.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  it = obj.insert(it, Member(std::move(key), std::move(value)));
  return it->second;
}

std::string JsonValue::to_compact() const {
  std::string out;
  JsonWriter w(out);
  w.value(*this);
  return out;
}

std::string JsonValue::to_pretty() const {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::Pretty);
  w.value(*this);
  return out;
}

// ---- JsonWriter --------------------------------------------------------------

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// key() has already written the comma and indent for an object member, so after_key_ only skips
// that work once. At top level nothing is written. An array element gets a comma unless it is
// first, and in pretty mode it gets a new line indented two spaces per open container.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // top level
  // An array element.
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = 0;
  if (pretty_) newline_indent(empty_.size());
}

void JsonWriter::open(char c) {
  before_value();
  out_.push_back(c);
  empty_.push_back(1);
}

// An empty container closes on the same line ("[]"). Otherwise the closing bracket goes on its own
// line at the parent's depth, e.g. [1] pretty-prints as "[", "  1", "]".
void JsonWriter::close(char c) {
  const bool was_empty = empty_.back() != 0;
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent(empty_.size());
  out_.push_back(c);
}

// Must only be called inside an open object, because it reads empty_.back().
void JsonWriter::key(std::string_view k) {
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = 0;
  if (pretty_) newline_indent(empty_.size());
  append_json_string(out_, k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::number(double v) {
  before_value();
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  append_float(out_, v, FloatStyle::Json);
}

void JsonWriter::integer(int64_t v) {
  before_value();
  // The longest int64 text, "-9223372036854775808", is 20 characters, so 24 bytes always fit.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::uinteger(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(const JsonValue& v) {
  using T = JsonValue::Type;
  switch (v.type()) {
    case T::Null: null(); break;
    case T::Bool: boolean(v.as_bool()); break;
    case T::Int: integer(v.as_int()); break;
    case T::UInt: uinteger(v.as_uint()); break;
    case T::Double: number(v.as_double()); break;
    case T::String: string(v.as_string()); break;
    case T::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case T::Object:
      begin_object();
      // Members come out in their stored order, so object keys are written sorted.
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

// ---- JsonBuilder -------------------------------------------------------------

void JsonBuilder::put(JsonValue v) {
  // With no container open, each value replaces the root. Otherwise it goes into the innermost
  // container, under the pending key when that container is an object.
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  JsonValue& top = *stack_.back();
  if (top.is_array())
    top.push(std::move(v));
  else
    top.set(std::move(key_), std::move(v));
  key_.clear();
}

void JsonBuilder::open(JsonValue v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    stack_.push_back(&root_);
    return;
  }
  // Pointers in stack_ stay valid because values are only added to the innermost container, and
  // none of that container's own elements are on the stack.
  JsonValue& top = *stack_.back();
  JsonValue* child;
  if (top.is_array()) {
    top.push(std::move(v));
    child = &top.as_array().back();
  } else {
    child = &top.set(std::move(key_), std::move(v));
    key_.clear();
  }
  stack_.push_back(child);
}

// Expects a matching open. Popping an empty stack is not checked.
void JsonBuilder::close() { stack_.pop_back(); }

}  // namespace quillet::util
