// JSON version 4: typed values as objects with a `_kind` member.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "codecs/json/common.hpp"
#include "quillet/codecs/json.hpp"
#include "quillet/codecs/shared.hpp"
#include "quillet/util/float_text.hpp"
#include "util/json_read.hpp"

namespace quillet::codecs {
const json::v4::Json4Codec JSON4{};
}  // namespace quillet::codecs

namespace quillet::codecs::json::v4 {

using namespace detail;  // NOLINT
using kinds::Tag;

namespace {

// ---- writing -----------------------------------------------------------------

template <class W>
struct Encoder {
  W& w;
  std::string buf;

  void typed(std::string_view kind) {
    w.begin_object();
    w.key("_kind");
    w.string(kind);
  }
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
      buf.clear();
      util::append_float(buf, v, util::FloatStyle::Plain);
      w.string(buf);
    }
  }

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
        if (n.unit) {
          w.key("unit");
          w.string(*n.unit);
        }
        w.key("val");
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
        typed("dateTime");
        if (!dt.tz_name.empty()) {
          w.key("tz");
          w.string(dt.tz_name);
        }
        buf.clear();
        append_datetime(buf, dt.dt);
        w.key("val");
        w.string(buf);
        w.end_object();
        return;
      }
      case Tag::Coord: {
        const auto& c = std::get<kinds::Coord>(k);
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
      case Tag::List:
        w.begin_array();
        for (const Kind& e : std::get<kinds::List>(k)) kind(e);
        w.end_array();
        return;
      case Tag::Dict: dict(*k.dict()); return;
      case Tag::Grid: grid(*k.grid()); return;
    }
  }

  // Tags come in ascending byte order of their names (the dict keeps them so).
  void dict(const HDict& d) {
    w.begin_object();
    for (const auto& [name, val] : d) {
      w.key(name);
      kind(val);
    }
    w.end_object();
  }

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
    if (!g.meta.empty()) {
      w.key("meta");
      dict(g.meta);
    }
    w.key("rows");
    w.begin_array();
    for (const HDict& r : g.rows) dict(r);
    w.end_array();
    w.end_object();
  }
};

// ---- reading -----------------------------------------------------------------

std::string missing_str(std::string_view field) {
  return fmt::format("missing or invalid string field '{}'", field);
}

template <class A>
struct Decoder {
  using E = typename A::Elem;
  MemberPool<A> pool;
  std::optional<CodecError> err;  // the first failure

  bool failed(std::string msg) {
    err = fail(std::move(msg));
    return false;
  }

  // Decodes `e` into `out`; on failure sets `err` and returns false.
  bool kind(E e, Kind& out) {
    switch (A::type(e)) {
      case JType::Null: out = Kind(); return true;
      case JType::Bool: out = Kind(A::boolean(e)); return true;
      case JType::Number: out = Kind(kinds::Number(A::number(e))); return true;
      case JType::String: out = Kind(A::string(e)); return true;
      case JType::Array: {
        kinds::List items;
        const bool ok = A::each_elem(e, [&](E x) { return kind(x, items.emplace_back()); });
        if (!ok) return false;
        out = Kind(std::move(items));
        return true;
      }
      case JType::Object: {
        MemberLease<A> lease(pool);
        collect_members<A>(e, lease.list);
        if (auto* k = find_member<A>(lease.list, "_kind"); k && A::type(*k) == JType::String)
          return typed(A::string(*k), lease.list, out);
        HDict d;
        if (!dict(lease.list, nullptr, d)) return false;
        out = Kind(std::move(d));
        return true;
      }
    }
    return true;
  }

  bool dict(const Members<A>& m, const char* skip, HDict& out) {
    std::vector<HDict::Entry> entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) {
      if (skip && k == skip) continue;
      auto& entry = entries.emplace_back(std::string(k), Kind());
      if (!kind(v, entry.second)) return false;
    }
    out = HDict::from_entries(std::move(entries));
    return true;
  }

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
    if (A::type(*v) == JType::Number) return A::number(*v);
    if (A::type(*v) == JType::String) {
      const std::string_view s = A::string(*v);
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "inf") return std::numeric_limits<double>::infinity();
      if (s == "-inf") return -std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
  }

  bool typed(std::string_view kind, const Members<A>& m, Kind& out) {
    if (kind == "marker") {
      out = Kind(kinds::Marker{});
      return true;
    }
    if (kind == "ref") {
      auto val = str_member(m, "val");
      if (!val) return failed(missing_str("val"));
      std::optional<std::string> dis;
      if (auto d = str_member(m, "dis")) dis.emplace(*d);
      out = Kind(kinds::HRef(std::string(*val), std::move(dis)));
      return true;
    }
    if (kind == "number") {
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
          auto r = parse_std_float(s);
          if (!r) return failed(fmt::format("invalid number string: {}", r.error()));
          v = *r;
        }
      } else {
        return failed("number 'val' must be a number or string");
      }
      std::optional<std::string> unit;
      if (auto u = str_member(m, "unit")) unit.emplace(*u);
      out = Kind(kinds::Number(v, std::move(unit)));
      return true;
    }
    if (kind == "na") {
      out = Kind(kinds::NA{});
      return true;
    }
    if (kind == "remove") {
      out = Kind(kinds::Remove{});
      return true;
    }
    if (kind == "uri" || kind == "symbol") {
      auto val = str_member(m, "val");
      if (!val) return failed(missing_str("val"));
      if (kind == "uri")
        out = Kind(kinds::Uri(std::string(*val)));
      else
        out = Kind(kinds::Symbol(std::string(*val)));
      return true;
    }
    if (kind == "date") {
      auto val = str_member(m, "val");
      if (!val) return failed(missing_str("val"));
      auto d = parse_date(*val);
      if (!d) return failed(fmt::format("invalid date: {}", d.error()));
      out = Kind(*d);
      return true;
    }
    if (kind == "time") {
      auto val = str_member(m, "val");
      if (!val) return failed(missing_str("val"));
      auto t = parse_time(*val);
      if (!t) return failed(fmt::format("invalid time: {}", t.error()));
      out = Kind(*t);
      return true;
    }
    if (kind == "dateTime") {
      auto val = str_member(m, "val");
      if (!val) return failed(missing_str("val"));
      auto dt = parse_datetime(*val);
      if (!dt) return failed(fmt::format("invalid datetime: {}", dt.error()));
      std::string tz;
      if (auto z = str_member(m, "tz")) tz.assign(*z);
      out = Kind(kinds::HDateTime(*dt, std::move(tz)));
      return true;
    }
    if (kind == "coord") {
      auto lat = coord_member(m, "lat");
      if (!lat) return failed("missing or invalid number field 'lat'");
      auto lng = coord_member(m, "lng");
      if (!lng) return failed("missing or invalid number field 'lng'");
      out = Kind(kinds::Coord{*lat, *lng});
      return true;
    }
    if (kind == "xstr") {
      auto type = str_member(m, "type");
      if (!type) return failed(missing_str("type"));
      auto val = str_member(m, "val");
      if (!val) return failed(missing_str("val"));
      out = Kind(kinds::XStr(std::string(*type), std::string(*val)));
      return true;
    }
    if (kind == "grid") {
      HGrid g;
      if (!grid(m, g)) return false;
      out = Kind(std::move(g));
      return true;
    }
    return failed(fmt::format("unknown _kind: {}", kind));
  }

  bool grid(const Members<A>& m, HGrid& g) {
    if (auto* meta = find_member<A>(m, "meta"); meta && A::type(*meta) == JType::Object) {
      MemberLease<A> lease(pool);
      collect_members<A>(*meta, lease.list);
      if (!dict(lease.list, "_kind", g.meta)) return false;
    }
    if (auto* cols = find_member<A>(m, "cols"); cols && A::type(*cols) == JType::Array) {
      const bool ok = A::each_elem(*cols, [&](E c) {
        if (A::type(c) != JType::Object) return failed("col must be a JSON object");
        MemberLease<A> lease(pool);
        collect_members<A>(c, lease.list);
        auto name = str_member(lease.list, "name");
        if (!name) return failed(missing_str("name"));
        HCol& col = g.cols.emplace_back(std::string(*name));
        if (auto* meta = find_member<A>(lease.list, "meta");
            meta && A::type(*meta) == JType::Object) {
          MemberLease<A> inner(pool);
          collect_members<A>(*meta, inner.list);
          if (!dict(inner.list, nullptr, col.meta)) return false;
        }
        return true;
      });
      if (!ok) return false;
    }
    if (auto* rows = find_member<A>(m, "rows"); rows && A::type(*rows) == JType::Array) {
      return A::each_elem(*rows, [&](E r) {
        if (A::type(r) != JType::Object) return failed("row must be a JSON object");
        MemberLease<A> lease(pool);
        collect_members<A>(r, lease.list);
        return dict(lease.list, nullptr, g.rows.emplace_back());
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

CodecResult<util::json_read::Document> read_text(std::string_view text) {
  auto doc = util::json_read::parse(text);
  if (!doc) return std::unexpected(fail(std::move(doc.error())));
  return std::move(*doc);
}

}  // namespace

// ---- module functions ------------------------------------------------------------

CodecResult<JsonValue> encode_kind(const Kind& val) {
  util::JsonBuilder b;
  Encoder<util::JsonBuilder>{b}.kind(val);
  return b.take();
}

CodecResult<JsonValue> encode_dict(const HDict& dict) {
  util::JsonBuilder b;
  Encoder<util::JsonBuilder>{b}.dict(dict);
  return b.take();
}

CodecResult<JsonValue> encode_grid_value(const HGrid& grid) {
  util::JsonBuilder b;
  Encoder<util::JsonBuilder>{b}.grid(grid);
  return b.take();
}

void write_kind(JsonWriter& w, const Kind& val) { Encoder<JsonWriter>{w}.kind(val); }
void write_dict(JsonWriter& w, const HDict& dict) { Encoder<JsonWriter>{w}.dict(dict); }
void write_grid(JsonWriter& w, const HGrid& grid) { Encoder<JsonWriter>{w}.grid(grid); }

CodecResult<Kind> decode_kind(const JsonValue& json) {
  Decoder<TreeAccess> d;
  Kind out;
  const bool ok = d.kind(&json, out);
  return d.result(ok, std::move(out));
}

CodecResult<Kind> decode_typed(std::string_view kind, const JsonValue& obj) {
  // A value that is not an object has no members.
  Decoder<TreeAccess> d;
  Members<TreeAccess> m;
  if (obj.is_object()) collect_members<TreeAccess>(&obj, m);
  Kind out;
  const bool ok = d.typed(kind, m, out);
  return d.result(ok, std::move(out));
}

CodecResult<HGrid> decode_grid_value(const JsonValue& json) {
  if (!json.is_object()) return std::unexpected(fail("grid must be a JSON object"));
  Decoder<TreeAccess> d;
  Members<TreeAccess> m;
  collect_members<TreeAccess>(&json, m);
  HGrid g;
  const bool ok = d.grid(m, g);
  return d.result(ok, std::move(g));
}

CodecResult<std::string> get_str(const JsonValue& obj, std::string_view field) {
  const JsonValue* v = obj.find(field);
  if (!v || !v->is_string()) return std::unexpected(fail(missing_str(field)));
  return v->as_string();
}

// ---- the codec -------------------------------------------------------------------

CodecResult<std::string> Json4Codec::encode_grid(const HGrid& grid) const {
  std::string out;
  JsonWriter w(out);
  write_grid(w, grid);
  return out;
}

CodecResult<HGrid> Json4Codec::decode_grid(std::string_view text) const {
  auto doc = read_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (SimdAccess::type(doc->root) != JType::Object)
    return std::unexpected(fail("grid must be a JSON object"));
  Decoder<SimdAccess> d;
  Members<SimdAccess> m;
  collect_members<SimdAccess>(doc->root, m);
  HGrid g;
  const bool ok = d.grid(m, g);
  return d.result(ok, std::move(g));
}

CodecResult<std::string> Json4Codec::encode_scalar(const Kind& val) const {
  std::string out;
  JsonWriter w(out);
  write_kind(w, val);
  return out;
}

CodecResult<Kind> Json4Codec::decode_scalar(std::string_view text) const {
  auto doc = read_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  Decoder<SimdAccess> d;
  Kind out;
  const bool ok = d.kind(doc->root, out);
  return d.result(ok, std::move(out));
}

}  // namespace quillet::codecs::json::v4
