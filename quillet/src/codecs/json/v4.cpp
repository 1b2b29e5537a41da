// JSON version 4: typed values as objects with a `_kind` member.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "codecs/json/common.hpp"
#include "codecs/json/fast.hpp"
#include "quillet/codecs/json.hpp"
#include "quillet/codecs/shared.hpp"
#include "quillet/util/float_text.hpp"

namespace quillet::codecs {
// A shared constant instance of the version-4 codec; its four text methods at the end of this file
// hand off to the Write and Read aliases.
const json::v4::Json4Codec JSON4{};
}  // namespace quillet::codecs

namespace quillet::codecs::json::v4 {

using namespace detail;  // NOLINT
using kinds::Tag;

namespace {

// ---- writing -----------------------------------------------------------------

template <class W>
struct Encoder : EncoderBase<W, Encoder<W>> {
  using Base = EncoderBase<W, Encoder<W>>;
  using Base::Base;
  using Base::buf;
  using Base::dict;
  using Base::w;

  // Opens an object and writes `_kind` as its first member, then leaves the object open so the
  // caller can add members and close it. FastDecoder::object only recognises a typed value when
  // `_kind` comes first, so this order must be kept.
  void typed(std::string_view kind) {
    w.begin_object();
    w.key("_kind");
    w.string(kind);
  }
  // Writes a complete two-member object such as {"_kind":"uri","val":"..."} and closes it. It is
  // used for the kinds whose whole content is a single text.
  void typed_val(std::string_view kind, std::string_view val) {
    typed(kind);
    w.key("val");
    w.string(val);
    w.end_object();
  }
  // A coordinate part: a number when finite, else "NaN", "inf" or "-inf".
  void coord_part(double v) {
    if (std::isfinite(v)) {
      w.number(v);
    } else {
      // buf is shared scratch text; it is cleared here so leftovers from an earlier value are not
      // carried into this string.
      buf.clear();
      util::append_float(buf, v, util::FloatStyle::Plain);
      w.string(buf);
    }
  }

  // Writes one value chosen by its tag. Null, booleans and plain strings go out as bare JSON.
  // Every other scalar becomes an object led by `_kind`. Lists, dicts and grids are handed to the
  // base's container method.
  void kind(const Kind& k) {
    switch (k.tag()) {
      case Tag::Null: w.null(); return;
      case Tag::Marker: typed("marker"); w.end_object(); return;
      case Tag::NA: typed("na"); w.end_object(); return;
      case Tag::Remove: typed("remove"); w.end_object(); return;
      case Tag::Bool: w.boolean(std::get<bool>(k)); return;
      case Tag::Number: {
        const auto& n = std::get<kinds::Number>(k);
        typed("number");
        // The unit member is left out when there is no unit; both readers then leave the unit
        // empty.
        if (n.unit) {
          w.key("unit");
          w.string(*n.unit);
        }
        w.key("val");
        // Non-finite values have no JSON number form, so they are written as the strings "NaN",
        // "INF" or "-INF". For example, -infinity is not NaN and is not > 0, so it gives "-INF".
        // These upper-case spellings differ from the lower-case ones coord_part writes, and each
        // reader matches each spelling separately.
        if (std::isfinite(n.val)) {
          w.number(n.val);
        } else {
          w.string(std::isnan(n.val) ? "NaN" : n.val > 0 ? "INF" : "-INF");
        }
        w.end_object();
        return;
      }
      case Tag::Str: w.string(std::get<std::string>(k)); return;
      case Tag::Ref: {
        const auto& r = std::get<kinds::HRef>(k);
        typed("ref");
        // The display name is optional and is written only when present.
        if (r.dis) {
          w.key("dis");
          w.string(*r.dis);
        }
        w.key("val");
        w.string(r.val);
        w.end_object();
        return;
      }
      case Tag::Uri: typed_val("uri", std::get<kinds::Uri>(k).val); return;
      case Tag::Symbol: typed_val("symbol", std::get<kinds::Symbol>(k).val); return;
      case Tag::Date:
        // append_date appends to buf rather than replacing it, so buf must be cleared first.
        buf.clear();
        append_date(buf, std::get<kinds::Date>(k));
        typed_val("date", buf);
        return;
      case Tag::Time:
        buf.clear();
        shared::append_time(buf, std::get<kinds::Time>(k));
        typed_val("time", buf);
        return;
      case Tag::DateTime: {
        const auto& dt = std::get<kinds::HDateTime>(k);
        // The "tz" member is written before "val"; both readers look members up by name, so their
        // order does not matter on reading.
        typed("dateTime");
        // Always written: without it the reader takes UTC.
        w.key("tz");
        w.string(dt.tz_name);
        buf.clear();
        append_datetime(buf, dt.dt);
        w.key("val");
        w.string(buf);
        w.end_object();
        return;
      }
      case Tag::Coord: {
        const auto& c = std::get<kinds::Coord>(k);
        // Each part goes through coord_part, so a non-finite latitude or longitude still yields
        // valid JSON.
        typed("coord");
        w.key("lat");
        coord_part(c.lat);
        w.key("lng");
        coord_part(c.lng);
        w.end_object();
        return;
      }
      case Tag::XStr: {
        const auto& x = std::get<kinds::XStr>(k);
        typed("xstr");
        w.key("type");
        w.string(x.type_name);
        w.key("val");
        w.string(x.val);
        w.end_object();
        return;
      }
      case Tag::List: this->container(k); return;
      case Tag::Dict:
        // A dict whose `_kind` is a string reads back as a typed value.
        if (const Kind* tk = k.dict()->get("_kind"); tk && tk->str()) {
          // Returns straight after refusing, so no part of the dict is written.
          this->refuse("a dict whose '_kind' tag is a string cannot be written as JSON");
          return;
        }
        this->container(k);
        return;
      case Tag::Grid: this->container(k); return;
    }
  }

  // Writes {"_kind":"grid","cols":[...],"meta":{...},"rows":[...]}. Each column object puts `meta`
  // before `name` and leaves `meta` out when it is empty. Grid meta is likewise left out when
  // empty.
  void grid(const HGrid& g) {
    typed("grid");
    w.key("cols");
    w.begin_array();
    for (const HCol& c : g.cols) {
      w.begin_object();
      if (!c.meta.empty()) {
        w.key("meta");
        dict(c.meta);
      }
      w.key("name");
      w.string(c.name);
      w.end_object();
    }
    w.end_array();
    // `_kind` and `ver` are refused because kMetaSkip and meta_skip drop them on reading, so they
    // would not survive a round trip. The loop refuses each of the two names that is present, not
    // just the first.
    if (!g.meta.empty()) {
      // The reader passes over these two meta members.
      for (const char* skipped : {"_kind", "ver"})
        if (g.meta.has(skipped))
          this->refuse(fmt::format("grid meta tag '{}' cannot be written as JSON", skipped));
      w.key("meta");
      dict(g.meta);
    }
    w.key("rows");
    w.begin_array();
    // Each row is written as a plain dict through the base's dict method.
    for (const HDict& r : g.rows) dict(r);
    w.end_array();
    w.end_object();
  }
};

// ---- reading -----------------------------------------------------------------

std::string missing_str(std::string_view field) {
  // The shared message for an absent or non-string field; for example, the field "name" gives
  // "missing or invalid string field 'name'". get_str uses it as well.
  return fmt::format("missing or invalid string field '{}'", field);
}

// The thorough reader. Each method fills `out`, and on failure returns the result of failed with a
// message describing the problem.
template <class A>
struct Decoder : DecoderBase<A, Decoder<A>> {
  using Base = DecoderBase<A, Decoder<A>>;
  using Base::failed;
  // Neither `_kind` nor the format's version is a meta tag.
  static constexpr auto kMetaSkip = [](std::string_view k, const typename A::Elem&) {
    return k == "_kind" || k == "ver";
  };

  // Plain JSON strings become Str values; only objects can become typed values.
  bool string(std::string_view s, Kind& out) {
    out.emplace<std::string>(s);
    return true;
  }

  // `_kind` is looked for anywhere among the members, unlike FastDecoder::object, which checks
  // only the first member. An object without a string `_kind` is read as a plain dict.
  bool object(const Members<A>& m, Kind& out) {
    if (auto* k = find_member<A>(m, "_kind"); k && A::type(*k) == JType::String)
      return typed(A::string(*k), m, out);
    return this->dict(m, nullptr, *out.emplace<kinds::Box<HDict>>());
  }

  // The column is appended before its meta is read, so a meta that fails still leaves the named
  // column in g. A `meta` that is not an object is ignored.
  bool col(const Members<A>& m, HGrid& g) {
    auto name = str_member(m, "name");
    if (!name) return failed(missing_str("name"));
    HCol& col = g.cols.emplace_back(std::string(*name));
    if (auto* meta = find_member<A>(m, "meta"); meta && A::type(*meta) == JType::Object)
      return this->with_members(
          *meta, [&](const Members<A>& mm) { return this->dict(mm, nullptr, col.meta); });
    return true;
  }

  // Returns nothing both for an absent member and for one that is not a string; callers decide
  // whether that is a failure.
  static std::optional<std::string_view> str_member(const Members<A>& m, std::string_view f) {
    auto* v = find_member<A>(m, f);
    if (!v || A::type(*v) != JType::String) return std::nullopt;
    return A::string(*v);
  }

  // A coordinate part: a number, or the text "NaN", "inf" or "-inf" that the
  // writer gives a non-finite part.
  static std::optional<double> coord_member(const Members<A>& m, std::string_view f) {
    auto* v = find_member<A>(m, f);
    if (!v) return std::nullopt;
    // The text spellings checked below are lower case, so "INF", as written for numbers, is not
    // accepted for a coordinate part.
    if (A::type(*v) == JType::Number) return A::number(*v);
    if (A::type(*v) == JType::String) {
      const std::string_view s = A::string(*v);
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "inf") return std::numeric_limits<double>::infinity();
      if (s == "-inf") return -std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
  }

  // The `val` member as a string, or the failure for its absence.
  std::optional<std::string_view> val_str(const Members<A>& m) {
    auto val = str_member(m, "val");
    if (!val) failed(missing_str("val"));
    return val;
  }

  // The `val` text read by `parse` into a T; "invalid {what}: ..." when it fails.
  template <class T, class Parse>
  bool parsed_val(const Members<A>& m, std::string_view what, Parse&& parse, Kind& out) {
    auto val = val_str(m);
    if (!val) return false;
    auto r = parse(*val);
    // The parser's own error text is appended; for example, a failed date with error E reads
    // "invalid date: E".
    if (!r) return failed(fmt::format("invalid {}: {}", what, r.error()));
    out.emplace<T>(*r);
    return true;
  }

  // Dispatches on the kind name by plain string comparison. Members a kind does not read are
  // ignored, and any name not listed ends in "unknown _kind: <name>".
  bool typed(std::string_view kind, const Members<A>& m, Kind& out) {
    if (kind == "marker") {
      out.emplace<kinds::Marker>();
      return true;
    }
    if (kind == "ref") {
      auto val = val_str(m);
      if (!val) return false;
      auto& r = out.emplace<kinds::HRef>(std::string(*val));
      // A `dis` that is missing or not a string is simply left out; it does not fail the ref.
      if (auto d = str_member(m, "dis")) r.dis.emplace(*d);
      return true;
    }
    if (kind == "number") {
      // Unlike the other kinds, a number's `val` may be a JSON number or a string, so the member
      // is fetched raw here rather than through val_str.
      auto* val = find_member<A>(m, "val");
      if (!val) return failed("number missing 'val' field");
      double v;
      if (A::type(*val) == JType::Number) {
        v = A::number(*val);
      } else if (A::type(*val) == JType::String) {
        const std::string_view s = A::string(*val);
        if (s == "INF") {
          v = std::numeric_limits<double>::infinity();
        } else if (s == "-INF") {
          v = -std::numeric_limits<double>::infinity();
        } else if (s == "NaN") {
          v = std::numeric_limits<double>::quiet_NaN();
        } else {
          // Any other string goes through parse_std_float, and its error text is added to the
          // failure message.
          auto r = parse_std_float(s);
          if (!r) return failed(fmt::format("invalid number string: {}", r.error()));
          v = *r;
        }
      } else {
        return failed("number 'val' must be a number or string");
      }
      auto& n = out.emplace<kinds::Number>(v);
      // A unit that is missing or not a string is dropped rather than treated as a failure.
      if (auto u = str_member(m, "unit")) n.unit.emplace(*u);
      return true;
    }
    if (kind == "na") {
      out.emplace<kinds::NA>();
      return true;
    }
    if (kind == "remove") {
      out.emplace<kinds::Remove>();
      return true;
    }
    if (kind == "uri" || kind == "symbol") {
      auto val = val_str(m);
      if (!val) return false;
      // Both kinds share the same `val` check and differ only in the type that is stored.
      if (kind == "uri")
        out.emplace<kinds::Uri>(std::string(*val));
      else
        out.emplace<kinds::Symbol>(std::string(*val));
      return true;
    }
    if (kind == "date") return parsed_val<kinds::Date>(m, "date", parse_date, out);
    if (kind == "time") return parsed_val<kinds::Time>(m, "time", parse_time, out);
    if (kind == "dateTime") {
      auto val = val_str(m);
      if (!val) return false;
      auto dt = parse_datetime(*val);
      if (!dt) return failed(fmt::format("invalid datetime: {}", dt.error()));
      // A date-time without a zone name is in UTC.
      auto z = str_member(m, "tz");
      out.emplace<kinds::HDateTime>(*dt, z ? std::string(*z) : std::string("UTC"));
      return true;
    }
    if (kind == "coord") {
      // lat is checked before lng, so when both are missing only 'lat' is reported.
      auto lat = coord_member(m, "lat");
      if (!lat) return failed("missing or invalid number field 'lat'");
      auto lng = coord_member(m, "lng");
      if (!lng) return failed("missing or invalid number field 'lng'");
      out.emplace<kinds::Coord>(kinds::Coord{*lat, *lng});
      return true;
    }
    if (kind == "xstr") {
      auto type = str_member(m, "type");
      if (!type) return failed(missing_str("type"));
      auto val = val_str(m);
      if (!val) return false;
      out.emplace<kinds::XStr>(std::string(*type), std::string(*val));
      return true;
    }
    // Grids are read by the base's grid method into a boxed HGrid.
    if (kind == "grid") return this->grid(m, *out.emplace<kinds::Box<HGrid>>());
    return failed(fmt::format("unknown _kind: {}", kind));
  }
};

// ---- the quick road (fast.hpp) ---------------------------------------------------

using fast::Elem;
namespace dom = fast::dom;

// Compares a member key with `_kind` through fast::is, as every other key test in FastDecoder
// does.
inline bool is_kind_key(std::string_view k) { return fast::is(k, "_kind"); }

// The quick reader over the fast DOM. It follows Decoder's rules kind by kind but reports only
// false, with no message.
struct FastDecoder : fast::ReaderBase<FastDecoder> {
  // Skips the same two meta keys as Decoder's kMetaSkip, keeping the two readers' grid meta alike.
  static bool meta_skip(std::string_view k, Elem) { return fast::is(k, "_kind") || fast::is(k, "ver"); }

  bool string(std::string_view s, Kind& out) {
    out.emplace<std::string>(s);
    return true;
  }

  // The members of a typed object that its kinds read; the rest are passed over.
  struct Parts {
    // Each Elem means something only when its has_ flag is set. If a key repeats, the last value
    // seen is kept.
    Elem val, unit, dis, tz, type, lat, lng;
    bool has_val = false, has_unit = false, has_dis = false, has_tz = false, has_type = false,
         has_lat = false, has_lng = false;
  };

  // Always returns true so every member is visited. For example, "unit" is 4 long and starts with
  // 'u', and fast::is then confirms it; "_kind", at 5 long, is passed over.
  static bool part(std::string_view k, Elem v, Parts& p) {
    // Keys of two to four letters, told apart by their first letter.
    if (k.size() < 2 || k.size() > 4) return true;
    switch (k[0]) {
      case 'v':
        if (fast::is(k, "val")) p.val = v, p.has_val = true;
        break;
      case 'u':
        if (fast::is(k, "unit")) p.unit = v, p.has_unit = true;
        break;
      case 'd':
        if (fast::is(k, "dis")) p.dis = v, p.has_dis = true;
        break;
      case 't':
        if (fast::is(k, "tz")) p.tz = v, p.has_tz = true;
        else if (fast::is(k, "type")) p.type = v, p.has_type = true;
        break;
      case 'l':
        if (fast::is(k, "lat")) p.lat = v, p.has_lat = true;
        else if (fast::is(k, "lng")) p.lng = v, p.has_lng = true;
        break;
      default: break;
    }
    return true;
  }

  // Returns the text only when the member was present and is a string; otherwise nothing, as
  // Decoder's str_member does.
  static std::optional<std::string_view> text(bool has, Elem e) {
    if (!has || !fast::is_string(e)) return std::nullopt;
    return fast::string(e);
  }

  // Accepts the same forms as Decoder::coord_member: a JSON number, or the text "NaN", "inf" or
  // "-inf".
  static std::optional<double> coord_part(bool has, Elem e) {
    if (!has) return std::nullopt;
    if (SimdAccess::type(e) == JType::Number) return fast::number(e);
    if (fast::is_string(e)) {
      const std::string_view s = fast::string(e);
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "inf") return std::numeric_limits<double>::infinity();
      if (s == "-inf") return -std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
  }

  // A JSON number `val` takes precedence. Otherwise `val` is the string from text() and is read
  // with Decoder's spellings. A parse failure gives plain false here, with no message.
  static bool number_val(const Parts& p, std::optional<std::string_view> val, double& v) {
    if (p.has_val && SimdAccess::type(p.val) == JType::Number) {
      v = fast::number(p.val);
      return true;
    }
    if (!val) return false;
    if (fast::is(*val, "INF")) {
      v = std::numeric_limits<double>::infinity();
    } else if (fast::is(*val, "-INF")) {
      v = -std::numeric_limits<double>::infinity();
    } else if (fast::is(*val, "NaN")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      auto r = parse_std_float(*val);
      if (!r) return false;
      v = *r;
    }
    return true;
  }

  // The typed value; false where the thorough reader would fail.
  static bool typed(std::string_view kind, const Parts& p, Kind& out) {
    using fast::is;
    const auto val = text(p.has_val, p.val);
    // Switching on the first letter narrows the candidates before a full comparison. An empty kind
    // maps to '\0' and falls to the default, returning false.
    switch (kind.empty() ? '\0' : kind[0]) {
      case 'r':
        if (is(kind, "ref")) {
          if (!val) return false;
          auto& r = out.emplace<kinds::HRef>();
          r.val.assign(*val);
          if (auto d = text(p.has_dis, p.dis)) r.dis.emplace(*d);
          return true;
        }
        if (is(kind, "remove")) {
          out.emplace<kinds::Remove>();
          return true;
        }
        return false;
      case 'n':
        if (is(kind, "number")) {
          double v;
          if (!number_val(p, val, v)) return false;
          auto& n = out.emplace<kinds::Number>(v);
          if (auto u = text(p.has_unit, p.unit)) n.unit.emplace(*u);
          return true;
        }
        if (is(kind, "na")) {
          out.emplace<kinds::NA>();
          return true;
        }
        return false;
      case 'm':
        if (!is(kind, "marker")) return false;
        out.emplace<kinds::Marker>();
        return true;
      case 'd':
        if (is(kind, "dateTime")) {
          if (!val) return false;
          auto dt = parse_datetime(*val);
          if (!dt) return false;
          auto z = text(p.has_tz, p.tz);
          auto& h = out.emplace<kinds::HDateTime>();
          h.dt = *dt;
          // As in Decoder, a missing or non-string zone name means UTC.
          h.tz_name.assign(z ? *z : std::string_view("UTC"));
          return true;
        }
        if (is(kind, "date")) {
          if (!val) return false;
          auto d = parse_date(*val);
          if (!d) return false;
          out.emplace<kinds::Date>(*d);
          return true;
        }
        return false;
      case 't': {
        if (!is(kind, "time") || !val) return false;
        auto t = parse_time(*val);
        if (!t) return false;
        out.emplace<kinds::Time>(*t);
        return true;
      }
      case 'u':
        if (!is(kind, "uri") || !val) return false;
        // The value is emplaced with no arguments and its text then assigned, which gives the same
        // Uri as Decoder builds from the string.
        out.emplace<kinds::Uri>().val.assign(*val);
        return true;
      case 's':
        if (!is(kind, "symbol") || !val) return false;
        out.emplace<kinds::Symbol>().val.assign(*val);
        return true;
      case 'c': {
        if (!is(kind, "coord")) return false;
        auto lat = coord_part(p.has_lat, p.lat);
        auto lng = coord_part(p.has_lng, p.lng);
        if (!lat || !lng) return false;
        out.emplace<kinds::Coord>(kinds::Coord{*lat, *lng});
        return true;
      }
      case 'x': {
        if (!is(kind, "xstr")) return false;
        auto type = text(p.has_type, p.type);
        if (!type || !val) return false;
        auto& x = out.emplace<kinds::XStr>();
        x.type_name.assign(*type);
        x.val.assign(*val);
        return true;
      }
      default: return false;
    }
  }

  // A typed value when the first member is `_kind` holding a string (where
  // the writer puts it; a `_kind` further on sends the document the long
  // way), else a plain dict.
  bool object(dom::object obj, Kind& out) {
    auto it = obj.begin();
    if (it != obj.end() && is_kind_key(it.key())) {
      const Elem k = it.value();
      if (fast::is_string(k)) {
        const std::string_view kind = fast::string(k);
        // A grid is checked before Parts is built, because its members are arrays rather than the
        // scalar parts that part records.
        if (fast::is(kind, "grid")) return grid(obj, *out.emplace<kinds::Box<HGrid>>());
        Parts parts;
        // part always returns true, so a false here can only come from each_field itself.
        if (!fast::each_field(obj, [&](std::string_view key, Elem v) { return part(key, v, parts); }))
          return false;
        return typed(kind, parts, out);
      }
    }
    // The member filter keeps every member except a string `_kind`, where it gives up. A
    // non-string `_kind` stays an ordinary tag, just as Decoder::object treats only a string
    // `_kind` as typed.
    return dict(obj, *out.emplace<kinds::Box<HDict>>(), [](std::string_view key, Elem v) {
      return is_kind_key(key) && fast::is_string(v) ? fast::Member::GiveUp : fast::Member::Keep;
    });
  }

  // A column object: `meta` (a dict when an object) and `name`.
  bool col(dom::object obj, HGrid& g) {
    // Meta is gathered into a local, and the column is appended only once every member has passed.
    // A failing column therefore adds nothing to g, unlike Decoder::col.
    HDict meta;
    std::optional<std::string_view> name;
    const bool ok = fast::each_field(obj, [&](std::string_view k, Elem v) {
      if (fast::is(k, "name")) {
        if (!fast::is_string(v)) return false;
        name = fast::string(v);
      } else if (fast::is(k, "meta") && v.type() == dom::element_type::OBJECT) {
        return dict(fast::object(v), meta);
      }
      return true;
    });
    // Fails on a non-string name, a failed meta dict or a missing name; a `meta` that is not an
    // object is skipped.
    if (!ok || !name) return false;
    HCol& c = g.cols.emplace_back(std::string(*name));
    c.meta = std::move(meta);
    return true;
  }
};

using Read = Reading<Decoder, FastDecoder>;
using Write = Writing<Encoder>;

}  // namespace

// ---- module functions ------------------------------------------------------------

CodecResult<JsonValue> encode_kind(const Kind& val) {
  // Builds a JsonValue tree instead of text; the lambda's auto parameter lets Write supply
  // whichever Encoder it instantiates.
  return Write::tree([&](auto& e) { e.kind(val); });
}
CodecResult<JsonValue> encode_dict(const HDict& dict) {
  return Write::tree([&](auto& e) { e.dict(dict); });
}
CodecResult<JsonValue> encode_grid_value(const HGrid& grid) {
  return Write::tree([&](auto& e) { e.grid(grid); });
}

// The stream variants write into a caller's JsonWriter with the same Encoder methods as the tree
// and text variants.
CodecResult<void> write_kind(JsonWriter& w, const Kind& val) {
  return Write::stream(w, [&](auto& e) { e.kind(val); });
}
CodecResult<void> write_dict(JsonWriter& w, const HDict& dict) {
  return Write::stream(w, [&](auto& e) { e.dict(dict); });
}
CodecResult<void> write_grid(JsonWriter& w, const HGrid& grid) {
  return Write::stream(w, [&](auto& e) { e.grid(grid); });
}

// Hands off to Reading, which is built from both Decoder and FastDecoder.
CodecResult<Kind> decode_kind(const JsonValue& json) { return Read::kind(json); }

CodecResult<Kind> decode_typed(std::string_view kind, const JsonValue& obj) {
  // A value that is not an object has no members.
  Decoder<TreeAccess> d;
  // A value that is not an object leaves m empty. Kinds that need no members, such as "marker",
  // still succeed, while "ref" fails for lack of `val`.
  Members<TreeAccess> m;
  if (obj.is_object()) collect_members<TreeAccess>(&obj, m);
  Kind out;
  const bool ok = d.typed(kind, m, out);
  // result pairs the success flag with the value, or with the message recorded through failed.
  return d.result(ok, std::move(out));
}

CodecResult<HGrid> decode_grid_value(const JsonValue& json) { return Read::grid(json); }

// Reads one string field from an object. A missing or non-string field fails with missing_str's
// message.
CodecResult<std::string> get_str(const JsonValue& obj, std::string_view field) {
  const JsonValue* v = obj.find(field);
  if (!v || !v->is_string()) return std::unexpected(fail(missing_str(field)));
  return v->as_string();
}

// ---- the codec -------------------------------------------------------------------

CodecResult<std::string> Json4Codec::encode_grid(const HGrid& grid) const {
  // Grid text is produced by the same Encoder::grid that the tree and stream functions use.
  return Write::text([&](auto& e) { e.grid(grid); });
}

CodecResult<HGrid> Json4Codec::decode_grid(std::string_view text) const {
  return Read::grid_text(text);
}

CodecResult<std::string> Json4Codec::encode_scalar(const Kind& val) const {
  return Write::text([&](auto& e) { e.kind(val); });
}

// Scalar text is read through Reading, as decode_grid reads grid text.
CodecResult<Kind> Json4Codec::decode_scalar(std::string_view text) const {
  return Read::scalar_text(text);
}

}  // namespace quillet::codecs::json::v4
