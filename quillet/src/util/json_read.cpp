#include "util/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "quillet/util/float_text.hpp"
#include "quillet/util/json_writer.hpp"
#include "quillet/util/utf8.hpp"

namespace quillet::util::json_read {

namespace detail {

struct ThreadParser {
  simdjson::dom::parser parser;
  bool lent = false;
};

}  // namespace detail

namespace {

simdjson::dom::parser fresh_parser() {
  simdjson::dom::parser q;
  if (q.allocate(4096, kMaxDepth) != simdjson::SUCCESS) { /* grows on first use */ }
  return q;
}

// Line (1-based) and column of the byte just read at `pos` (bytes read so
// far): the column counts the bytes of the line read so far.
std::pair<size_t, size_t> line_col(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return {line, pos - line_start};
}

// Keeps a description readable: valid UTF-8 and of bounded length.
std::string tidy(std::string_view s) {
  constexpr size_t kMax = 240;
  std::string out;
  size_t i = 0;
  while (i < s.size() && out.size() < kMax) {
    if (auto cp = decode_utf8(s, i)) {
      out.append(s.substr(i, cp->len));
      i += cp->len;
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
    }
  }
  if (i < s.size()) out.append("...");
  return out;
}

std::string at(std::string_view text, size_t pos, std::string_view what) {
  auto [line, col] = line_col(text, pos);
  return fmt::format("invalid JSON at line {}, column {}: {}", line, col, tidy(what));
}

// Skips a string that starts at text[i] == '"'; returns the index after it.
size_t skip_string(std::string_view t, size_t i) {
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Index of the first opening bracket that lies deeper than `max_depth`.
std::optional<size_t> too_deep_at(std::string_view t, size_t max_depth) {
  size_t depth = 0;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

// The slow pass: nlohmann's SAX reader, stopped at the nesting limit; it
// keeps the first fault with its position and builds nothing.
struct DepthSax {
  using json = nlohmann::json;
  size_t max_depth;
  size_t depth = 0;
  bool too_deep = false;
  std::optional<std::string> error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool enter() {
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }

  std::string_view text;
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: detail"
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    if (what.starts_with("parse error")) {
      if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    error = at(text, position, what);
    return false;
  }
};

// The description of a text that simdjson refused, or none when the slow
// pass finds it well-formed.
std::optional<std::string> describe(std::string_view text, size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return at(text, 1, "unexpected byte order mark");
  DepthSax sax{max_depth};
  sax.text = text;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  if (sax.error) return sax.error;
  if (sax.too_deep) {
    const size_t i = too_deep_at(text, max_depth).value_or(0);
    return at(text, i + 1, fmt::format("nesting deeper than {} levels", max_depth));
  }
  if (!ok) return at(text, 0, "malformed text");
  return std::nullopt;
}

// Well-formed text with integers too large for 64 bits: those integers are
// rewritten as floats, which simdjson reads.  None when there are none.
std::optional<std::string> rewrite_big_integers(std::string_view t) {
  std::string out;
  size_t last = 0;
  bool changed = false;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t j = i + (c == '-');
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    bool integral = true;
    size_t end = j;
    while (end < t.size() && (t[end] == '.' || t[end] == 'e' || t[end] == 'E' || t[end] == '+' ||
                              t[end] == '-' || (t[end] >= '0' && t[end] <= '9'))) {
      integral = false;
      ++end;
    }
    if (integral) {
      const std::string_view tok = t.substr(i, j - i);
      int64_t si;
      uint64_t ui;
      const bool fits =
          std::from_chars(tok.data(), tok.data() + tok.size(), si).ec == std::errc{} ||
          std::from_chars(tok.data(), tok.data() + tok.size(), ui).ec == std::errc{};
      if (!fits) {
        auto d = parse_float(tok);
        if (d && std::isfinite(*d)) {
          out.append(t.substr(last, i - last));
          append_float(out, *d, FloatStyle::Json);
          last = j;
          changed = true;
        }
      }
    }
    i = end;
  }
  if (!changed) return std::nullopt;
  out.append(t.substr(last));
  return out;
}

detail::ThreadParser& thread_parser() {
  thread_local detail::ThreadParser t{fresh_parser()};
  return t;
}

}  // namespace

void detail::ReturnParser::operator()(ThreadParser* t) const noexcept {
  t->lent = false;
  // A huge document's buffers are not kept for the next one.
  if (t->parser.capacity() > kKeepLimit) t->parser = fresh_parser();
}

std::expected<Document, std::string> parse(std::string_view text, size_t max_depth) {
  Document doc;
  simdjson::dom::parser* p;
  if (auto& t = thread_parser(); !t.lent && max_depth == kMaxDepth) {
    // Back to small documents: the buffers of earlier large ones go.
    if (text.size() <= kSmallLimit && t.parser.capacity() > kSmallLimit) t.parser = fresh_parser();
    t.lent = true;
    doc.lent.reset(&t);
    p = &t.parser;
  } else {
    doc.own = std::make_unique<simdjson::dom::parser>();
    if (doc.own->allocate(std::max<size_t>(text.size(), 64), max_depth) != simdjson::SUCCESS)
      return std::unexpected(std::string("invalid JSON: document too large"));
    p = doc.own.get();
  }
  auto r = p->parse(text.data(), text.size(), true);
  if (r.error() == simdjson::SUCCESS) {
    doc.root = r.value_unsafe();
    return doc;
  }
  const auto first_error = r.error();
  if (first_error == simdjson::CAPACITY || first_error == simdjson::MEMALLOC)
    return std::unexpected(std::string("invalid JSON: document too large"));
  if (auto d = describe(text, max_depth)) return std::unexpected(std::move(*d));
  // The slow pass finds the text well-formed and within the nesting limit.
  // simdjson refuses two such forms: integers beyond 64 bits, and 127 levels
  // whose innermost container is not empty (it counts the value inside as a
  // level).  Read again with the integers as floats and one level to spare.
  std::string rewritten;
  std::string_view src = text;
  if (auto rw = rewrite_big_integers(text)) {
    rewritten = std::move(*rw);
    src = rewritten;
  }
  doc.own = std::make_unique<simdjson::dom::parser>();
  if (doc.own->allocate(std::max<size_t>(src.size(), 64), max_depth + 1) == simdjson::SUCCESS) {
    auto r2 = doc.own->parse(src.data(), src.size(), true);
    if (r2.error() == simdjson::SUCCESS) {
      doc.root = r2.value_unsafe();
      return doc;
    }
  }
  return std::unexpected(
      fmt::format("invalid JSON: {}", simdjson::error_message(first_error)));
}

}  // namespace quillet::util::json_read

namespace quillet::util {

namespace {

JsonValue to_tree(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE: return JsonValue();
    case element_type::BOOL: return JsonValue(e.get_bool().value_unsafe());
    case element_type::INT64: return JsonValue(e.get_int64().value_unsafe());
    case element_type::UINT64: return JsonValue(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return JsonValue(e.get_double().value_unsafe());
    case element_type::STRING: return JsonValue(e.get_string().value_unsafe());
    case element_type::ARRAY: {
      JsonValue::Array a;
      simdjson::dom::array arr;
      if (e.get(arr) == simdjson::SUCCESS)
        for (auto x : arr) a.push_back(to_tree(x));
      return JsonValue(std::move(a));
    }
    case element_type::OBJECT: {
      std::vector<JsonValue::Member> m;
      simdjson::dom::object obj;
      if (e.get(obj) == simdjson::SUCCESS)
        for (auto kv : obj) m.emplace_back(std::string(kv.key), to_tree(kv.value));
      return JsonValue::object(std::move(m));
    }
  }
  return JsonValue();
}

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text, size_t max_depth) {
  auto doc = json_read::parse(text, max_depth);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return to_tree(doc->root);
}

}  // namespace quillet::util
