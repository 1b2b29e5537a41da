// JSON version 3: scalars as type-prefixed strings.

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "codecs/json/common.hpp"
#include "codecs/json/fast.hpp"
#include "quillet/codecs/json.hpp"
#include "quillet/codecs/shared.hpp"
#include "quillet/util/float_text.hpp"

namespace quillet::codecs {
// The codec object that the rest of the library uses for this version; its four methods at the end
// of this file hand each call to Read or Write.
const json::v3::Json3Codec JSON3{};
}  // namespace quillet::codecs

namespace quillet::codecs::json::v3 {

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

  // `buf` is scratch shared by every scalar of the encoder, so `assign` first drops the text of
  // the value written before.
  void put_prefixed(std::string_view prefix, std::string_view body) {
    buf.assign(prefix);
    buf.append(body);
    w.string(buf);
  }

  // Records the message through `refuse`, which keeps only the first failure, and writes null in
  // the value's place so the JSON written so far stays well formed.
  void refuse_text(std::string_view what, std::string_view text) {
    std::string msg(what);
    msg.push_back(' ');
    kinds::debug_str_to(msg, text);
    msg.append(" cannot be written as JSON");
    this->refuse(std::move(msg));
  }

  // Null and booleans stay plain JSON values, and each other scalar becomes a string with a letter
  // and a colon in front. Lists, dicts and grids go to `container`, which counts the nesting depth
  // before writing them.
  void kind(const Kind& k) {
    switch (k.tag()) {
      case Tag::Null: w.null(); return;
      case Tag::Marker: w.string("m:"); return;
      case Tag::NA: w.string("z:"); return;
      case Tag::Remove: w.string("-:"); return;
      case Tag::Bool: w.boolean(std::get<bool>(k)); return;
      case Tag::Number: {
        const auto& n = std::get<kinds::Number>(k);
        // An empty unit would come out as "n:5 ", and decode_number_str keeps a unit only when
        // text follows the space, so the unit would not read back.
        if (n.unit && n.unit->empty()) return refuse_text("unit", *n.unit);
        buf.assign("n:");
        shared::append_number_val(buf, n.val);
        if (n.unit) {
          buf.push_back(' ');
          buf.append(*n.unit);
        }
        w.string(buf);
        return;
      }
      case Tag::Str: put_prefixed("s:", std::get<std::string>(k)); return;
      case Tag::Ref: {
        const auto& r = std::get<kinds::HRef>(k);
        // The id ends at the first space.
        if (r.val.find(' ') != std::string::npos) return refuse_text("ref id", r.val);
        buf.assign("r:");
        buf.append(r.val);
        if (r.dis) {
          buf.push_back(' ');
          buf.append(*r.dis);
        }
        w.string(buf);
        return;
      }
      case Tag::Uri: put_prefixed("u:", std::get<kinds::Uri>(k).val); return;
      case Tag::Symbol: put_prefixed("y:", std::get<kinds::Symbol>(k).val); return;
      case Tag::Date:
        buf.assign("d:");
        append_date(buf, std::get<kinds::Date>(k));
        w.string(buf);
        return;
      case Tag::Time:
        buf.assign("h:");
        shared::append_time(buf, std::get<kinds::Time>(k));
        w.string(buf);
        return;
      case Tag::DateTime: {
        const auto& dt = std::get<kinds::HDateTime>(k);
        buf.assign("t:");
        append_datetime(buf, dt.dt);
        // Always a space and the name: without them the reader takes UTC.
        buf.push_back(' ');
        buf.append(dt.tz_name);
        w.string(buf);
        return;
      }
      case Tag::Coord: {
        const auto& c = std::get<kinds::Coord>(k);
        buf.assign("c:");
        // Each side of the comma is read back with parse_std_float. A number's text holds no
        // comma, so the single comma that decode_coord_str requires is the separator.
        util::append_float(buf, c.lat, util::FloatStyle::Plain);
        buf.push_back(',');
        util::append_float(buf, c.lng, util::FloatStyle::Plain);
        w.string(buf);
        return;
      }
      case Tag::XStr: {
        const auto& x = std::get<kinds::XStr>(k);
        // The type name ends at the first colon.
        if (x.type_name.find(':') != std::string::npos)
          return refuse_text("XStr type name", x.type_name);
        buf.assign("x:");
        buf.append(x.type_name);
        buf.push_back(':');
        // The value may contain colons: the reader splits only at the first one, so "x:Span:a:b"
        // reads back as type "Span" and value "a:b".
        buf.append(x.val);
        w.string(buf);
        return;
      }
      case Tag::List:
      case Tag::Dict:
      case Tag::Grid: this->container(k); return;
    }
  }

  // The members go out as cols, meta, rows, which is ascending byte order. The quick reader needs
  // that order in every object, and it also needs it among the keys of each column and of the meta
  // below.
  void grid(const HGrid& g) {
    w.begin_object();
    w.key("cols");
    w.begin_array();
    for (const HCol& c : g.cols) {
      // The plain column name sits among the meta tags in key order; a meta
      // tag called `name` does not replace it.
      w.begin_object();
      // Set once `name` has been written, so that it is written exactly once whether the tags sort
      // before it, after it, or both.
      bool name_done = false;
      for (const auto& [name, val] : c.meta) {
        if (name == "name") {
          // The reader keeps the column's own name: such a tag would be lost.
          this->refuse("column meta tag 'name' cannot be written as JSON");
          continue;
        }
        // `name` goes in before the first tag that sorts after it. For tags "dis" and "unit" this
        // gives dis, name, unit; with no such tag, the block after the loop adds `name` at the
        // end.
        if (!name_done && name > std::string_view("name")) {
          w.key("name");
          w.string(c.name);
          name_done = true;
        }
        w.key(name);
        kind(val);
      }
      if (!name_done) {
        w.key("name");
        w.string(c.name);
      }
      w.end_object();
    }
    w.end_array();

    // `ver` is "3.0" unless the meta has a tag of that name.
    w.key("meta");
    w.begin_object();
    bool ver_done = false;
    for (const auto& [name, val] : g.meta) {
      // At the first tag that sorts at or after "ver", the format's `ver` is written first. If
      // that tag is itself `ver`, it takes the place of the format's `ver` and is written with its
      // prefix. For tags "dis" and "zz" this gives dis, ver, zz.
      if (!ver_done && name >= std::string_view("ver")) {
        ver_done = true;
        if (name != "ver") {
          w.key("ver");
          w.string("3.0");
        }
      }
      w.key(name);
      kind(val);
    }
    if (!ver_done) {
      w.key("ver");
      w.string("3.0");
    }
    w.end_object();

    w.key("rows");
    w.begin_array();
    // Each row goes through the base `dict`, which counts one level of depth per row on top of the
    // three that `container` counted for the grid.
    for (const HDict& r : g.rows) dict(r);
    w.end_array();
    w.end_object();
  }
};

// ---- reading -----------------------------------------------------------------

template <class A>
struct Decoder : DecoderBase<A, Decoder<A>> {
  using Base = DecoderBase<A, Decoder<A>>;
  using Base::failed;
  // The format's own `ver` member, the plain text "3.0", is no meta tag; a
  // meta tag `ver` is written with its prefix and so read back.
  static constexpr auto kMetaSkip = [](std::string_view k, const typename A::Elem& v) {
    // Drops only the plain text "3.0". A meta tag `ver` holding the string "3.0" is written as
    // "s:3.0", fails this test, and is kept.
    return k == "ver" && A::type(v) == JType::String && A::string(v) == "3.0";
  };

  // On failure, `str`'s error, with its message, becomes the decoder's first failure.
  bool string(std::string_view s, Kind& out) {
    auto r = str(s);
    if (!r) return failed(std::move(r.error()));
    out = std::move(*r);
    return true;
  }

  // An object with both `meta` and `cols` is a grid.
  bool object(const Members<A>& m, Kind& out) {
    // Only the presence of the two keys is tested. `grid` then passes over `meta`, `cols` or
    // `rows` members whose JSON type is not the one it expects.
    if (find_member<A>(m, "meta") && find_member<A>(m, "cols"))
      return this->grid(m, *out.emplace<kinds::Box<HGrid>>());
    return this->dict(m, nullptr, *out.emplace<kinds::Box<HDict>>());
  }

  // The column's meta tags are its members other than `name`.
  bool col(const Members<A>& m, HGrid& g) {
    // The name has to be a JSON string. The column's meta is built from the same members, and the
    // const char* form of the base `dict` leaves out the member "name".
    auto* name = find_member<A>(m, "name");
    if (!name || A::type(*name) != JType::String) return failed("col missing 'name' field");
    HCol& col = g.cols.emplace_back(std::string(A::string(*name)));
    return this->dict(m, "name", col.meta);
  }

  // Text whose second character is not a colon is a plain string, as in "hello" or "a". An unknown
  // letter such as in "q:x" also keeps the whole text, and so do "m:", "z:" and "-:" followed by
  // anything, e.g. "m:x". Only "s:" strips its prefix, so "s:m:" reads back as the string "m:".
  static CodecResult<Kind> str(std::string_view s) {
    if (s.size() < 2 || s[1] != ':') return Kind(s);
    const std::string_view rest = s.substr(2);
    switch (s[0]) {
      case 'm': return rest.empty() ? Kind(kinds::Marker{}) : Kind(s);
      case 'z': return rest.empty() ? Kind(kinds::NA{}) : Kind(s);
      case '-': return rest.empty() ? Kind(kinds::Remove{}) : Kind(s);
      case 's': return Kind(rest);
      case 'n': return decode_number_str(rest);
      case 'r': return decode_ref_str(rest);
      case 'u': return Kind(kinds::Uri(std::string(rest)));
      case 'y': return Kind(kinds::Symbol(std::string(rest)));
      case 'd': return decode_date_str(rest);
      case 'h': return decode_time_str(rest);
      case 't': return decode_datetime_str(rest);
      case 'c': return decode_coord_str(rest);
      case 'x': return decode_xstr_str(rest);
      default: return Kind(s);
    }
  }
};

// The text read by `parse`; "invalid v3 {what}: ..." when it fails.
template <class Parse>
CodecResult<Kind> parsed(std::string_view s, std::string_view what, Parse&& parse) {
  // The parser's description becomes part of the message, e.g. "invalid v3 date: " followed by it.
  auto r = parse(s);
  if (!r) return std::unexpected(fail(fmt::format("invalid v3 {}: {}", what, r.error())));
  return Kind(*r);
}

// Where the date-time text ends and the zone name begins; no zone name when
// no space follows the date-time.
std::pair<std::string_view, std::optional<std::string_view>> split_zone(std::string_view s) {
  // The search starts at the 'T', so the date part is never taken as an offset. For
  // "<date>T12:00:00-05:00 New_York", "-05:00" is the last sign with two digits, a colon and two
  // digits; the space after it splits the text into the date-time and "New_York".
  const size_t t = s.find('T');
  if (t == std::string_view::npos) return {s, std::nullopt};
  // A text ending in 'Z' has no zone name, and decode_datetime_str then uses "UTC".
  if (s.ends_with('Z')) return {s, std::nullopt};
  const std::string_view part = s.substr(t);
  // The UTC form "…Z UTC": a Z right before the first space ends the date-time.
  if (const size_t sp = part.find(' '); sp != std::string_view::npos && sp > 0 &&
                                        part[sp - 1] == 'Z')
    return {s.substr(0, t + sp), s.substr(t + sp + 1)};
  // The last sign followed by two digits, a colon and two digits.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t off = std::string_view::npos;
  // The loop runs backward from the end of `part`. `i + 6 <= part.size()` makes sure the five
  // characters after the sign exist before they are read.
  for (size_t i = part.size(); i-- > 0;) {
    if ((part[i] == '+' || part[i] == '-') && i + 6 <= part.size() && digit(part[i + 1]) &&
        digit(part[i + 2]) && part[i + 3] == ':' && digit(part[i + 4]) && digit(part[i + 5])) {
      off = i;
      break;
    }
  }
  if (off == std::string_view::npos) return {s, std::nullopt};
  const size_t end = off + 6;
  // An offset that ends the text leaves no room for a zone name.
  if (end == part.size()) return {s, std::nullopt};
  const size_t sp = part.find(' ', end);
  if (sp == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, t + sp), s.substr(t + sp + 1)};
}

// ---- the quick road (fast.hpp) ---------------------------------------------------

using fast::Elem;
namespace dom = fast::dom;

// The quick reader for this version returns a bare false wherever the thorough Decoder could fail.
// Read then reads the whole document again with Decoder, which gives the message.
struct FastDecoder : fast::ReaderBase<FastDecoder> {
  static bool meta_skip(std::string_view k, Elem v) {
    // The same rule as Decoder's kMetaSkip, written over simdjson elements.
    return fast::is(k, "ver") && fast::is_string(v) && fast::is(fast::string(v), "3.0");
  }

  // The prefixed texts built in place; false where the thorough reader would
  // fail.  The rarer kinds go through the module's string readers.
  bool string(std::string_view s, Kind& out) {
    if (s.size() < 2 || s[1] != ':') {
      out.emplace<std::string>(s);
      return true;
    }
    const std::string_view rest = s.substr(2);
    switch (s[0]) {
      case 's': out.emplace<std::string>(rest); return true;
      case 'm':
        if (rest.empty()) out.emplace<kinds::Marker>();
        else out.emplace<std::string>(s);
        return true;
      case 'r': {
        const size_t sp = rest.find(' ');
        auto& r = out.emplace<kinds::HRef>();
        if (sp == std::string_view::npos) {
          r.val.assign(rest);
        } else {
          r.val.assign(rest.substr(0, sp));
          r.dis.emplace(rest.substr(sp + 1));
        }
        return true;
      }
      // The number is split at the first space as in decode_number_str. "n:5 " yields an empty
      // unit here and so no unit, which is also what decode_number_str reads.
      case 'n': {
        std::string_view num = rest;
        std::string_view unit;
        if (const size_t sp = rest.find(' '); sp != std::string_view::npos) {
          num = rest.substr(0, sp);
          unit = rest.substr(sp + 1);
        }
        double v;
        if (fast::is(num, "INF")) {
          v = std::numeric_limits<double>::infinity();
        } else if (fast::is(num, "-INF")) {
          v = -std::numeric_limits<double>::infinity();
        } else if (fast::is(num, "NaN")) {
          v = std::numeric_limits<double>::quiet_NaN();
        } else {
          auto r = parse_std_float(num);
          // No message here: giving up sends the document to the thorough reader, which reports
          // "invalid v3 number".
          if (!r) return false;
          v = *r;
        }
        auto& n = out.emplace<kinds::Number>(v);
        if (!unit.empty()) n.unit.emplace(unit);
        return true;
      }
      // The other prefixes use Decoder's own string reader; its error is dropped because the
      // thorough read will produce it again.
      default: {
        auto r = Decoder<SimdAccess>::str(s);
        if (!r) return false;
        out = std::move(*r);
        return true;
      }
    }
  }

  // An object with both `meta` and `cols` is a grid.
  bool object(dom::object obj, Kind& out) {
    // With no member list to search, a separate first pass over the keys decides between grid and
    // dict before anything is built.
    bool meta = false, cols = false;
    for (dom::key_value_pair kv : obj) {
      meta = meta || fast::is(kv.key, "meta");
      cols = cols || fast::is(kv.key, "cols");
    }
    // ReaderBase::grid walks the members in order and gives up if any key is not above the one
    // before it.
    if (meta && cols) return grid(obj, *out.emplace<kinds::Box<HGrid>>());
    return dict(obj, *out.emplace<kinds::Box<HDict>>());
  }

  // The column's meta tags are its members other than `name`.
  bool col(dom::object obj, HGrid& g) {
    // The column can only be created once its name is known, and the name turns up somewhere in
    // the ordered walk, so the meta is built in a local dict first and moved in afterwards.
    std::optional<std::string_view> name;
    HDict meta;
    const bool ok = dict(obj, meta, [&](std::string_view k, Elem v) {
      if (!fast::is(k, "name")) return fast::Member::Keep;
      // A name that is not a string makes the thorough reader fail with "col missing 'name'
      // field", so the quick reader gives up rather than reading it.
      if (!fast::is_string(v)) return fast::Member::GiveUp;
      name = fast::string(v);
      return fast::Member::Drop;
    });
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
  // Each encode builds a fresh tree. If any value was refused, the partly built tree is dropped
  // and the first refusal becomes the encoding error.
  return Write::tree([&](auto& e) { e.kind(val); });
}
CodecResult<JsonValue> encode_dict(const HDict& dict) {
  return Write::tree([&](auto& e) { e.dict(dict); });
}
CodecResult<JsonValue> encode_grid_value(const HGrid& grid) {
  return Write::tree([&](auto& e) { e.grid(grid); });
}

// The encoder writes into the caller's writer. On failure, whatever has already been written to
// `w` (with null where values were refused) is not taken back.
CodecResult<void> write_kind(JsonWriter& w, const Kind& val) {
  return Write::stream(w, [&](auto& e) { e.kind(val); });
}
CodecResult<void> write_dict(JsonWriter& w, const HDict& dict) {
  return Write::stream(w, [&](auto& e) { e.dict(dict); });
}
CodecResult<void> write_grid(JsonWriter& w, const HGrid& grid) {
  return Write::stream(w, [&](auto& e) { e.grid(grid); });
}

CodecResult<Kind> decode_kind(const JsonValue& json) { return Read::kind(json); }

CodecResult<HGrid> decode_grid_from_map(const JsonValue& obj) { return Read::grid(obj); }

// The text is split at the first space. "12.5 kW" gives 12.5 with unit "kW"; "5 " gives 5 with no
// unit. Only the exact spellings "INF", "-INF" and "NaN" are taken here; other text goes to
// parse_std_float.
CodecResult<Kind> decode_number_str(std::string_view s) {
  std::string_view num = s;
  std::optional<std::string> unit;
  if (const size_t sp = s.find(' '); sp != std::string_view::npos) {
    num = s.substr(0, sp);
    if (sp + 1 < s.size()) unit.emplace(s.substr(sp + 1));
  }
  double v;
  if (num == "INF") {
    v = std::numeric_limits<double>::infinity();
  } else if (num == "-INF") {
    v = -std::numeric_limits<double>::infinity();
  } else if (num == "NaN") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    auto r = parse_std_float(num);
    if (!r) return std::unexpected(fail(fmt::format("invalid v3 number: {}", r.error())));
    v = *r;
  }
  return Kind(kinds::Number(v, std::move(unit)));
}

// The id runs up to the first space and the display text is everything after it, spaces included.
// With no space there is no display text.
CodecResult<Kind> decode_ref_str(std::string_view s) {
  const size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return Kind(kinds::HRef(std::string(s)));
  return Kind(kinds::HRef(std::string(s.substr(0, sp)), std::string(s.substr(sp + 1))));
}

CodecResult<Kind> decode_date_str(std::string_view s) { return parsed(s, "date", parse_date); }

CodecResult<Kind> decode_time_str(std::string_view s) { return parsed(s, "time", parse_time); }

// `split_zone` cuts off the zone name, and only the date-time part goes to parse_datetime.
CodecResult<Kind> decode_datetime_str(std::string_view s) {
  auto [text, zone] = split_zone(s);
  auto dt = parse_datetime(text);
  if (!dt) return std::unexpected(fail(fmt::format("invalid v3 datetime: {}", dt.error())));
  // A date-time without a zone name is in UTC.
  return Kind(kinds::HDateTime(*dt, zone ? std::string(*zone) : std::string("UTC")));
}

// Exactly one comma is allowed: "1,2,3" is refused before either side is parsed.
CodecResult<Kind> decode_coord_str(std::string_view s) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos)
    return std::unexpected(
        fail(fmt::format("invalid v3 coord: expected 'lat,lng', got '{}'", s)));
  auto lat = parse_std_float(s.substr(0, comma));
  if (!lat) return std::unexpected(fail(fmt::format("invalid v3 coord lat: {}", lat.error())));
  auto lng = parse_std_float(s.substr(comma + 1));
  if (!lng) return std::unexpected(fail(fmt::format("invalid v3 coord lng: {}", lng.error())));
  return Kind(kinds::Coord{*lat, *lng});
}

// "Color:red" gives type "Color" and value "red". Text without any colon is refused.
CodecResult<Kind> decode_xstr_str(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(
        fail(fmt::format("invalid v3 xstr: expected 'Type:value', got '{}'", s)));
  return Kind(kinds::XStr(std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))));
}

// ---- the codec -------------------------------------------------------------------

CodecResult<std::string> Json3Codec::encode_grid(const HGrid& grid) const {
  // Same writing path as encode_grid_value, but the result is JSON text instead of a tree.
  return Write::text([&](auto& e) { e.grid(grid); });
}

CodecResult<HGrid> Json3Codec::decode_grid(std::string_view text) const {
  // The text is parsed once by simdjson. The quick reader tries first, and the thorough reader
  // reads the same document when it gives up.
  return Read::grid_text(text);
}

CodecResult<std::string> Json3Codec::encode_scalar(const Kind& val) const {
  return Write::text([&](auto& e) { e.kind(val); });
}

CodecResult<Kind> Json3Codec::decode_scalar(std::string_view text) const {
  return Read::scalar_text(text);
}

}  // namespace quillet::codecs::json::v3
