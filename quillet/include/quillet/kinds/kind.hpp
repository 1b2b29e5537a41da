// The Haystack value type `Kind` and its scalar payloads.
//
// Kind is a tagged union of 18 alternatives in a fixed order; the index of an
// alternative is also its type tag in the binary grid format, so the order
// must never change.  Dicts and grids nested in a value sit in a `Box`, an
// owning pointer with value semantics (deep copy on copy, cheap move).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::data {
class HDict;
struct HCol;
struct HGrid;
struct HList;
}  // namespace quillet::data

namespace quillet::kinds {

// Data-less singletons (also in kinds/singletons.hpp).
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct Marker {
  friend bool operator==(Marker, Marker) { return true; }
};
struct NA {
  friend bool operator==(NA, NA) { return true; }
};
struct Remove {
  friend bool operator==(Remove, Remove) { return true; }
};

// A number with an optional free-text unit.  Equality is float equality (NaN
// equals nothing, 0 equals -0) plus byte equality of the units.
struct Number {
  double val = 0.0;
  std::optional<std::string> unit;

  Number() = default;
  explicit Number(double v) : val(v) {}
  Number(double v, std::optional<std::string> u) : val(v), unit(std::move(u)) {}

  friend bool operator==(const Number& a, const Number& b) {
    return a.val == b.val && a.unit == b.unit;
  }
  // Ordered only when the units are equal; unordered with NaN.
  std::partial_ordering partial_cmp(const Number& o) const {
    if (unit != o.unit) return std::partial_ordering::unordered;
    return val <=> o.val;
  }
};

// An optional text kept behind one pointer: it reads like a
// std::optional<std::string> but takes 8 bytes in place of 40, so that
// values that seldom carry it (a ref's display text) stay small.
class OptStr {
 public:
  OptStr() noexcept = default;
  OptStr(std::nullopt_t) noexcept {}  // NOLINT: implicit, as for std::optional
  OptStr(std::string s) : p_(std::make_unique<std::string>(std::move(s))) {}  // NOLINT
  OptStr(const char* s) : p_(std::make_unique<std::string>(s)) {}  // NOLINT
  OptStr(std::string_view s) : p_(std::make_unique<std::string>(s)) {}  // NOLINT
  OptStr(const std::optional<std::string>& o)  // NOLINT
      : p_(o ? std::make_unique<std::string>(*o) : nullptr) {}
  OptStr(std::optional<std::string>&& o)  // NOLINT
      : p_(o ? std::make_unique<std::string>(std::move(*o)) : nullptr) {}
  OptStr(const OptStr& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  OptStr(OptStr&&) noexcept = default;
  OptStr& operator=(const OptStr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  OptStr& operator=(OptStr&&) noexcept = default;
  OptStr& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  ~OptStr() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  std::string& operator*() noexcept { return *p_; }
  const std::string& operator*() const noexcept { return *p_; }
  std::string* operator->() noexcept { return p_.get(); }
  const std::string* operator->() const noexcept { return p_.get(); }
  const std::string& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  std::string value_or(std::string_view other) const {
    return p_ ? *p_ : std::string(other);
  }
  template <class... A>
  std::string& emplace(A&&... a) {
    p_ = std::make_unique<std::string>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }
  // A std::optional copy, for code that takes one.
  operator std::optional<std::string>() const {  // NOLINT
    return p_ ? std::optional<std::string>(*p_) : std::nullopt;
  }

  friend bool operator==(const OptStr& a, const OptStr& b) {
    return a.p_ ? (b.p_ && *a.p_ == *b.p_) : !b.p_;
  }
  friend bool operator==(const OptStr& a, const std::optional<std::string>& b) {
    return a.p_ ? (b && *a.p_ == *b) : !b;
  }
  friend bool operator==(const OptStr& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const OptStr& a, std::string_view b) { return a.p_ && *a.p_ == b; }
  friend bool operator==(const OptStr& a, const std::string& b) { return a.p_ && *a.p_ == b; }
  friend bool operator==(const OptStr& a, const char* b) { return a.p_ && *a.p_ == b; }

 private:
  std::unique_ptr<std::string> p_;
};

// An entity id (without "@") and an optional display text; equality by id.
struct HRef {
  std::string val;
  OptStr dis;

  HRef() = default;
  explicit HRef(std::string v) : val(std::move(v)) {}
  HRef(std::string v, OptStr d) : val(std::move(v)), dis(std::move(d)) {}

  friend bool operator==(const HRef& a, const HRef& b) { return a.val == b.val; }
};

struct Uri {
  std::string val;
  Uri() = default;
  explicit Uri(std::string v) : val(std::move(v)) {}
  friend bool operator==(const Uri&, const Uri&) = default;
};

struct Symbol {
  std::string val;
  Symbol() = default;
  explicit Symbol(std::string v) : val(std::move(v)) {}
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// A text kept behind one pointer (8 bytes in place; empty when null), for
// the parts of values that are short and seldom met.  It reads as a
// const std::string& or a std::string_view.
class HeapStr {
 public:
  HeapStr() noexcept = default;
  HeapStr(std::string s)  // NOLINT: implicit, it stands for a string
      : p_(s.empty() ? nullptr : std::make_unique<std::string>(std::move(s))) {}
  HeapStr(std::string_view s) : HeapStr(std::string(s)) {}  // NOLINT
  HeapStr(const char* s) : HeapStr(std::string(s)) {}  // NOLINT
  HeapStr(const HeapStr& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  HeapStr(HeapStr&&) noexcept = default;
  HeapStr& operator=(const HeapStr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  HeapStr& operator=(HeapStr&&) noexcept = default;
  ~HeapStr() = default;

  const std::string& str() const noexcept { return p_ ? *p_ : empty_text(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT
  operator std::string_view() const noexcept { return str(); }    // NOLINT
  // The text to change in place.
  std::string& text() {
    if (!p_) p_ = std::make_unique<std::string>();
    return *p_;
  }
  HeapStr& assign(std::string_view s) {
    text().assign(s);
    return *this;
  }
  bool empty() const noexcept { return !p_ || p_->empty(); }
  size_t size() const noexcept { return p_ ? p_->size() : 0; }
  const char* data() const noexcept { return str().data(); }
  size_t find(char c, size_t from = 0) const noexcept { return str().find(c, from); }

  friend bool operator==(const HeapStr& a, const HeapStr& b) { return a.str() == b.str(); }
  friend bool operator==(const HeapStr& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const HeapStr& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const HeapStr& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_text() noexcept {
    static const std::string none;
    return none;
  }
  std::unique_ptr<std::string> p_;
};

// A typed string such as Bin("text/plain").  The type name sits behind a
// pointer, so that an XStr is no larger than the other values.
struct XStr {
  HeapStr type_name;
  std::string val;
  XStr() = default;
  XStr(std::string t, std::string v) : type_name(std::move(t)), val(std::move(v)) {}
  friend bool operator==(const XStr&, const XStr&) = default;
};

struct Coord {
  double lat = 0.0;
  double lng = 0.0;
  friend bool operator==(const Coord& a, const Coord& b) {
    return a.lat == b.lat && a.lng == b.lng;
  }
};

// A proleptic Gregorian calendar date.  Years reach -262143..262142.
struct Date {
  int32_t year = 1970;
  uint8_t month = 1;  // 1..12
  uint8_t day = 1;    // 1..31

  static constexpr int32_t kMinYear = -262143;
  static constexpr int32_t kMaxYear = 262142;

  // None when no such date exists (or the year is out of range).
  static std::optional<Date> from_ymd(int64_t year, int64_t month, int64_t day);
  // Days since 1970-01-01 (negative before).
  int64_t days_since_epoch() const;
  // The date of a day count since 1970-01-01; none when out of range.
  static std::optional<Date> from_days_since_epoch(int64_t days);

  static bool is_leap(int64_t year);
  static int days_in_month(int64_t year, int month);

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date& a, const Date& b) {
    if (a.year != b.year) return a.year <=> b.year;
    if (a.month != b.month) return a.month <=> b.month;
    return a.day <=> b.day;
  }
};

// A time of day: seconds of the day (0..86399) and nanoseconds of the second.
// A leap second is carried as second 59 with nanoseconds 1e9..1999999999.
struct Time {
  uint32_t secs = 0;
  uint32_t nanos = 0;

  // None unless h < 24, m < 60, s < 60 and ns < 1e9, except that second 59
  // may carry ns in 1e9..1999999999 (a leap second).
  static std::optional<Time> from_hms_nano(int64_t h, int64_t m, int64_t s, int64_t ns);
  uint32_t hour() const { return secs / 3600; }
  uint32_t minute() const { return secs / 60 % 60; }
  uint32_t second() const { return secs % 60; }

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// A date-time with a fixed offset from UTC: the UTC instant (seconds since
// the epoch and nanoseconds) plus the offset in seconds east of UTC.
struct OffsetDateTime {
  int64_t utc_secs = 0;   // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;     // 0..999999999 (a leap second may exceed)
  int32_t offset = 0;     // seconds east of UTC, -86399..86399

  // Builds from the local date and time and the offset.
  static OffsetDateTime from_local(const Date& d, const Time& t, int32_t offset);
  static OffsetDateTime from_utc(const Date& d, const Time& t, int32_t offset);

  int64_t local_secs() const { return utc_secs + offset; }
  Date local_date() const;
  Time local_time() const;
  Date utc_date() const;
  Time utc_time() const;

  // What texts print: the offset cut to whole minutes (texts carry +HH:MM)
  // and the local date and time under that same offset, so that the printed
  // date-time and offset always denote this instant.
  struct Printable {
    Date date;
    Time time;
    int32_t offset;  // whole minutes, in seconds
  };
  Printable printable() const;
  // Appends "+HH:MM" / "-HH:MM" for an offset in seconds (whole minutes).
  static void append_offset(std::string& out, int32_t offset);

  // Same instant (the offset is not compared).
  bool same_instant(const OffsetDateTime& o) const {
    return utc_secs == o.utc_secs && nanos == o.nanos;
  }
  std::strong_ordering instant_cmp(const OffsetDateTime& o) const {
    if (auto c = utc_secs <=> o.utc_secs; c != 0) return c;
    return nanos <=> o.nanos;
  }
};

// A date-time with a Haystack time-zone name.  Equal when the instant and the
// zone name are equal; the offset is not compared.
struct HDateTime {
  OffsetDateTime dt;
  std::string tz_name;

  HDateTime() = default;
  HDateTime(OffsetDateTime d, std::string tz) : dt(d), tz_name(std::move(tz)) {}

  friend bool operator==(const HDateTime& a, const HDateTime& b) {
    return a.dt.same_instant(b.dt) && a.tz_name == b.tz_name;
  }
};

// Owning pointer with value semantics; never null except after a move.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept;
  ~Box();  // these three are defined below the containers: T may be incomplete here

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

class Kind;
using List = std::vector<Kind>;

using KindVariant =
    std::variant<Null, Marker, NA, Remove, bool, Number, std::string, HRef, Uri, Symbol, Date,
                 Time, HDateTime, Coord, XStr, List, Box<data::HDict>, Box<data::HGrid>>;

// Position of each alternative (also the binary type tag).
enum class Tag : uint8_t {
  Null = 0,
  Marker,
  NA,
  Remove,
  Bool,
  Number,
  Str,
  Ref,
  Uri,
  Symbol,
  Date,
  Time,
  DateTime,
  Coord,
  XStr,
  List,
  Dict,
  Grid,
};

static_assert(sizeof(KindVariant) <= 56, "values are kept small: box what makes them grow");

// The one Haystack value type.  It is a std::variant, so std::visit,
// std::get_if and holds_alternative work on it directly.
class Kind : public KindVariant {
 public:
  using KindVariant::KindVariant;
  using KindVariant::operator=;
  Kind() noexcept : KindVariant(Null{}) {}
  Kind(const char* s) : KindVariant(std::string(s)) {}  // NOLINT
  Kind(std::string_view s) : KindVariant(std::string(s)) {}  // NOLINT
  Kind(data::HDict d);  // NOLINT: boxes the dict
  Kind(data::HGrid g);  // NOLINT: boxes the grid
  Kind(const Kind&) = default;
  Kind(Kind&&) = default;
  Kind& operator=(const Kind&) = default;
  Kind& operator=(Kind&&) = default;
  // Lists, dicts and grids nested in one another are freed one level at a
  // time, so that however deep a value is, freeing it does not recurse.
  ~Kind() {
    if (index() >= static_cast<size_t>(Tag::List)) release_nested();
  }

  Tag tag() const noexcept { return static_cast<Tag>(index()); }
  const KindVariant& variant() const noexcept { return *this; }
  KindVariant& variant() noexcept { return *this; }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(variant()); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&variant()); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&variant()); }

  bool is_null() const noexcept { return index() == 0; }
  const std::string* str() const noexcept { return get_if<std::string>(); }
  const Number* number() const noexcept { return get_if<Number>(); }
  const HRef* ref() const noexcept { return get_if<HRef>(); }
  const List* list() const noexcept { return get_if<List>(); }
  const data::HDict* dict() const noexcept;
  const data::HGrid* grid() const noexcept;
  data::HDict* dict() noexcept;
  data::HGrid* grid() noexcept;

  friend bool operator==(const Kind& a, const Kind& b);

 private:
  void release_nested() noexcept;
};

// The name of a tag ("Null", "Marker", ... "Grid").
std::string_view tag_name(Tag t);

// Display texts: what users see when a value is printed.
void display_to(std::string& out, const Kind& k);
std::string display(const Kind& k);
std::string display(const Number& n);
std::string display(const HRef& r);
std::string display(const HDateTime& dt);
std::string display(const XStr& x);
std::string display(const Coord& c);
std::string display(const Symbol& s);
std::string display(const Uri& u);
std::string display(const Date& d);
std::string display(const Time& t);
std::string display(Marker);
std::string display(NA);
std::string display(Remove);

// Structural debug texts (e.g. `Number(Number { val: 5.0, unit: None })`).
void debug_to(std::string& out, const Kind& k);
std::string debug(const Kind& k);
std::string debug(const Number& n);
std::string debug(const HRef& r);
std::string debug(const HDateTime& dt);
std::string debug(const XStr& x);
std::string debug(const Coord& c);
std::string debug(const Date& d);
std::string debug(const Time& t);
// A quoted, escaped text in the debug notation.
void debug_str_to(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);

}  // namespace quillet::kinds

// The containers complete the value model; most users want all of it.
#include "quillet/data/detail/dict_def.hpp"
#include "quillet/data/detail/grid_def.hpp"
#include "quillet/data/detail/list_def.hpp"

template <class T>
quillet::kinds::Box<T>::Box(Box&&) noexcept = default;
template <class T>
quillet::kinds::Box<T>& quillet::kinds::Box<T>::operator=(Box&&) noexcept = default;
template <class T>
quillet::kinds::Box<T>::~Box() = default;
