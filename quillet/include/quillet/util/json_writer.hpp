// A small JSON facility: a value tree whose objects keep their keys in
// ascending byte order, a streaming writer (compact, or pretty with two spaces
// per level), a tree builder with the writer's interface, and a reader of one
// JSON value per text with a nesting limit.
//
// Strings are written in double quotes with \" \\ \b \t \n \f \r and \u00xx
// (lowercase hex) for the other control characters; everything else, the slash
// and non-ASCII included, is written as it stands.  Floats are written in the
// shortest round-trip text of util::FloatStyle::Json ("5.0", "1e+20"); a
// non-finite float is written as null.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::util {

class JsonValue;

// Appends `s` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

// A JSON value: null, boolean, number (signed or unsigned 64-bit integer, or a
// 64-bit float), string, array, or object.
class JsonValue {
 public:
  enum class Type : uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
  using Array = std::vector<JsonValue>;
  // Members sorted by the bytes of the key, keys unique.
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}  // NOLINT
  JsonValue(bool b) : v_(b) {}  // NOLINT
  JsonValue(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  JsonValue(int64_t v) : v_(v) {}  // NOLINT
  JsonValue(uint64_t v) : v_(v) {}  // NOLINT
  JsonValue(double v) : v_(v) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  JsonValue(Array a) : v_(std::move(a)) {}  // NOLINT

  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() {
    JsonValue v;
    v.v_ = Object{};
    return v;
  }
  // An object from members in any order; of a repeated key the last wins.
  static JsonValue object(std::vector<Member> members);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const {
    return type() == Type::Int || type() == Type::UInt || type() == Type::Double;
  }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors of the value's own type; of a value of another type they give
  // false, 0, an empty text, array or object.  The mutable array and object
  // accessors first turn a value of another type into an empty one.
  bool as_bool() const {
    auto* b = std::get_if<bool>(&v_);
    return b && *b;
  }
  // Any number as a 64-bit float (integers to the nearest float).
  double as_double() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  int64_t as_int() const {
    auto* i = std::get_if<int64_t>(&v_);
    return i ? *i : 0;
  }
  uint64_t as_uint() const {
    auto* u = std::get_if<uint64_t>(&v_);
    return u ? *u : 0;
  }

  // Object access: the member's value, or nullptr (also when not an object).
  const JsonValue* find(std::string_view key) const;
  // Sets a member of an object, keeping the key order; replaces an existing
  // value.  Returns the stored value.  A value that is no object becomes one.
  JsonValue& set(std::string key, JsonValue value);
  // Appends to an array.  A value that is no array becomes one.
  void push(JsonValue value) { as_array().push_back(std::move(value)); }

  // Writes the value as text.
  std::string to_compact() const;
  std::string to_pretty() const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Streaming JSON writer.  Members are written in the order given: callers
// that need sorted keys give them sorted (JsonValue objects are sorted).
class JsonWriter {
 public:
  enum class Style : uint8_t { Compact, Pretty };
  explicit JsonWriter(std::string& out, Style style = Style::Compact)
      : out_(out), pretty_(style == Style::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void number(double v);  // non-finite: null
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void string(std::string_view s);
  void value(const JsonValue& v);

  std::string& out() { return out_; }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(size_t depth);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has no element yet.
  std::vector<uint8_t> empty_;
};

// Builds a JsonValue through the writer's interface.  Object keys may come in
// any order; the tree keeps them sorted.
class JsonBuilder {
 public:
  void begin_object() { open(JsonValue::object()); }
  void end_object() { close(); }
  void begin_array() { open(JsonValue::array()); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { put(JsonValue()); }
  void boolean(bool b) { put(JsonValue(b)); }
  void number(double v) { put(JsonValue(v)); }
  void integer(int64_t v) { put(JsonValue(v)); }
  void uinteger(uint64_t v) { put(JsonValue(v)); }
  void string(std::string_view s) { put(JsonValue(s)); }
  void value(const JsonValue& v) { put(v); }

  // The finished value (after the outermost container is closed).
  JsonValue take() { return std::move(root_); }

 private:
  void open(JsonValue v);
  void close();
  void put(JsonValue v);

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string key_;
};

// Reads one JSON value (RFC 8259) followed by nothing but spaces, tabs, line
// feeds and carriage returns; arrays and objects nest at most `max_depth`
// levels.  Of a key given twice in one object the last wins.  The error text
// names the line and column of malformed text.
std::expected<JsonValue, std::string> parse_json(std::string_view text, size_t max_depth = 127);

}  // namespace quillet::util
