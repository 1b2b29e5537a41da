// The WebSocket endpoint's requests and answers: the strict request reader,
// the three watch ops, and the raw-deflate forms of frames.
#include <libdeflate.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillet/util/json_writer.hpp"
#include "quillet/util/inflate_raw.hpp"
#include "quillet/util/utf8.hpp"
#include "zelvane/ws.hpp"

namespace zelvane::ws {

namespace {

// ---------------------------------------------------------------------------
// Request reader
//
// A single pass over the text that checks each member as it comes: this is
// what catches a member given twice, which a tree of the document would
// hide.  Unknown members are skipped with nesting bounded.

constexpr std::size_t kMaxSkipDepth = 128;

// Thrown by fail() and caught only in read_request; pos is the byte offset the message points at,
// which where() turns into a line and column.
struct ReadError {
  std::string message;
  std::size_t pos;
};

// A recursive-descent reader over a borrowed view, so the text must outlive it. Each method
// advances pos_, and every fault throws ReadError, so a fault at any depth unwinds straight to
// read_request with no error checks between the levels.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  WsRequest request() {
    skip_ws();
    // An empty or all-whitespace text fails here, before any form is tried.
    if (eof()) fail("EOF while parsing a value");
    WsRequest r;
    const std::size_t start = pos_;
    if (peek() == '{') {
      read_object_form(r);
    } else if (peek() == '[') {
      read_array_form(r);
    } else {
      // Reached only for a scalar at the top level, which describe_value names, e.g. "invalid
      // type: integer `5`, expected struct WsRequest".
      fail(fmt::format("invalid type: {}, expected struct WsRequest", describe_value()), start);
    }
    skip_ws();
    // Only whitespace may follow the request; the error points at the first other byte.
    if (!eof()) fail("trailing characters");
    return r;
  }

  std::string where(const ReadError& e) const {
    std::size_t line = 1;
    std::size_t col = 0;
    // EOF faults can carry a position at or past the end, so the scan is clamped to the text.
    const std::size_t end = std::min(e.pos, s_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {
        ++col;  // count characters, not continuation bytes
      }
    }
    // The column of the character at the fault (one past the end at EOF).
    return fmt::format("{} at line {} column {}", e.message, line, col + 1);
  }

 private:
  // The order is the array form's element order: read_array_form casts an index to Field, and
  // read_object_form indexes its five-slot seen array by Field. Reordering these changes what the
  // array form means.
  enum Field { kOp, kReqId, kWatchDis, kWatchId, kIds, kOther };

  [[noreturn]] void fail(std::string msg) const { throw ReadError{std::move(msg), pos_}; }

  // After a member or an element: consumes a comma (false) or the closing
  // bracket (true); anything else fails.
  bool comma_or_close(char close) {
    const bool object = close == '}';
    skip_ws();
    if (eof()) fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
    if (peek() == ',') {
      ++pos_;
      return false;
    }
    if (peek() == close) {
      ++pos_;
      return true;
    }
    fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
  }
  // Used when the fault belongs to an earlier spot than the cursor, such as a value's start or a
  // key's opening quote.
  [[noreturn]] void fail(std::string msg, std::size_t at) const {
    throw ReadError{std::move(msg), at};
  }

  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  static Field field_of(std::string_view name) {
    if (name == "op") return kOp;
    if (name == "reqId") return kReqId;
    if (name == "watchDis") return kWatchDis;
    if (name == "watchId") return kWatchId;
    if (name == "ids") return kIds;
    return kOther;
  }

  // Only op refuses null, pointing at the value's start; the other four fields take null as
  // absent. op_seen lets the object form report a missing op.
  void read_field(WsRequest& r, Field f, bool& op_seen) {
    switch (f) {
      case kOp: {
        auto v = opt_string();
        if (!v) fail("invalid type: null, expected a string", value_start_);
        r.op = std::move(*v);
        op_seen = true;
        break;
      }
      case kReqId: r.req_id = opt_string(); break;
      case kWatchDis: r.watch_dis = opt_string(); break;
      case kWatchId: r.watch_id = opt_string(); break;
      case kIds: r.ids = opt_string_list(); break;
      case kOther: skip_value(0); break;
    }
  }

  void read_object_form(WsRequest& r) {
    ++pos_;  // '{'
    std::array<bool, 5> seen{};
    bool op_seen = false;
    skip_ws();
    // "{}" fails as missing op, pointing at the '}'.
    if (!eof() && peek() == '}') fail("missing field `op`");
    for (;;) {
      skip_ws();
      if (eof()) fail("EOF while parsing an object");
      // This also catches a trailing comma, as in {"op":"x",}.
      if (peek() != '"') fail("key must be a string");
      const std::size_t key_at = pos_;
      std::string key = string_token();
      skip_ws();
      if (eof()) fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`");
      ++pos_;
      Field f = field_of(key);
      // Only the five known names are checked for repeats; an unknown key may appear any number of
      // times and is skipped each time.
      if (f != kOther) {
        if (seen[f]) fail(fmt::format("duplicate field `{}`", key), key_at);
        seen[f] = true;
      }
      read_field(r, f, op_seen);
      if (comma_or_close('}')) break;
    }
    // pos_ - 1 is the closing '}' just consumed.
    if (!op_seen) fail("missing field `op`", pos_ - 1);
  }

  // Positional form: element n is read as Field n. Example: ["watchPoll",null,null,"w1",null]
  // gives op watchPoll and watchId w1. Element 0 goes through the op case, so a five-element array
  // always sets op.
  void read_array_form(WsRequest& r) {
    ++pos_;  // '['
    std::size_t n = 0;
    bool op_seen = false;
    skip_ws();
    if (!eof() && peek() == ']') fail("invalid length 0, expected struct WsRequest with 5 elements");
    for (;;) {
      skip_ws();
      if (n < 5) {
        read_field(r, static_cast<Field>(n), op_seen);
      } else {
        // Extra elements are skipped but counted, so the length error below reports the true
        // count. A type error in an earlier element is reported first.
        skip_value(0);
      }
      ++n;
      if (comma_or_close(']')) break;
    }
    if (n != 5) {
      fail(fmt::format("invalid length {}, expected struct WsRequest with 5 elements", n), pos_ - 1);
    }
  }

  // Compares a prefix only, without a word boundary; "nullx" consumes "null" and then fails on the
  // 'x' at the next check. Near the end, substr clamps, so a short tail just gives false.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // A string, or none for null; anything else is refused.
  std::optional<std::string> opt_string() {
    skip_ws();
    // Kept for read_field, which points its null-op error here.
    value_start_ = pos_;
    if (eof()) fail("EOF while parsing a value");
    if (peek() == '"') return string_token();
    if (peek() == 'n' && literal("null")) return std::nullopt;
    // Saved before describe_value, which consumes scalars and would move the cursor past the
    // value.
    const std::size_t at = pos_;
    fail(fmt::format("invalid type: {}, expected a string", describe_value()), at);
  }

  // Null gives none, [] gives an empty list, and any element that is not a string is refused, null
  // included. A trailing comma fails through describe_value with "expected value".
  std::optional<std::vector<std::string>> opt_string_list() {
    skip_ws();
    value_start_ = pos_;
    if (eof()) fail("EOF while parsing a value");
    if (peek() == 'n' && literal("null")) return std::nullopt;
    if (peek() != '[') {
      const std::size_t at = pos_;
      fail(fmt::format("invalid type: {}, expected a sequence", describe_value()), at);
    }
    ++pos_;
    std::vector<std::string> out;
    skip_ws();
    if (!eof() && peek() == ']') {
      ++pos_;
      return out;
    }
    for (;;) {
      skip_ws();
      if (eof()) fail("EOF while parsing a list");
      if (peek() != '"') {
        const std::size_t at = pos_;
        fail(fmt::format("invalid type: {}, expected a string", describe_value()), at);
      }
      out.push_back(string_token());
      if (comma_or_close(']')) return out;
    }
  }

  // Names the value at the cursor for a type error (consuming scalars).
  std::string describe_value() {
    skip_ws();
    if (eof()) fail("EOF while parsing a value");
    const char c = peek();
    if (c == '{') return "map";
    if (c == '[') return "sequence";
    if (c == '"') {
      std::string quoted;
      quillet::util::append_json_string(quoted, string_token());
      return "string " + quoted;
    }
    if (literal("true")) return "boolean `true`";
    if (literal("false")) return "boolean `false`";
    if (literal("null")) return "null";
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto [text, integral] = number_token();
      return fmt::format("{} `{}`", integral ? "integer" : "floating point", text);
    }
    fail("expected value");
  }

  // A number's text and whether it has neither fraction nor exponent.
  std::pair<std::string_view, bool> number_token() {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) fail("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!eof() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) fail("invalid number");
      while (digit()) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) fail("invalid number");
      while (digit()) ++pos_;
    }
    return {s_.substr(start, pos_ - start), integral};
  }

  unsigned hex4() {
    // A short tail moves the cursor to the end, so the EOF error points there rather than
    // mid-escape.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      fail("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  }

  // A JSON string at the cursor ('"'), unescaped.  The text is valid UTF-8
  // already (checked by the caller), so bytes above 0x7F pass as they are.
  std::string string_token() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (eof()) fail("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // JSON forbids raw bytes below 0x20 in strings; a literal tab or newline inside quotes
      // fails.
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (eof()) fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) fail("unexpected end of hex escape");
            const std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          quillet::util::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  // Skips any value, nesting at most kMaxSkipDepth levels.
  void skip_value(std::size_t depth) {
    skip_ws();
    if (eof()) fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      string_token();
      return;
    }
    if (c == '{' || c == '[') {
      if (depth >= kMaxSkipDepth) fail("recursion limit exceeded");
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      skip_ws();
      if (!eof() && peek() == close) {
        ++pos_;
        return;
      }
      for (;;) {
        skip_ws();
        // Inside an object each element is a string key, a colon and a value; arrays go straight
        // to the value.
        if (c == '{') {
          if (eof()) fail("EOF while parsing an object");
          if (peek() != '"') fail("key must be a string");
          string_token();
          skip_ws();
          if (eof()) fail("EOF while parsing an object");
          if (peek() != ':') fail("expected `:`");
          ++pos_;
        }
        skip_value(depth + 1);
        if (comma_or_close(close)) return;
      }
    }
    if (literal("true") || literal("false") || literal("null")) return;
    if (c == '-' || (c >= '0' && c <= '9')) {
      number_token();
      return;
    }
    fail("expected value");
  }

  // Borrowed view; pos_ is a byte offset into it; value_start_ is where the last opt_string or
  // opt_string_list value began.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;
};

// ---------------------------------------------------------------------------
// Answers

std::vector<std::string> normalized(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.starts_with('@') ? id.substr(1) : id);
  return out;
}

// reqId is echoed only when the request carried one, and always before "error".
std::string error_answer(const std::optional<std::string>& req_id, std::string_view message) {
  std::string out;
  quillet::util::JsonWriter w(out);
  w.begin_object();
  if (req_id) {
    w.key("reqId");
    w.string(*req_id);
  }
  w.key("error");
  w.string(message);
  w.end_object();
  return out;
}

// If writing throws, the partial text is dropped and an error answer with the same reqId is
// returned instead.
std::string rows_answer(const std::optional<std::string>& req_id,
                        const std::vector<quillet::util::JsonValue>& rows,
                        const std::optional<std::string>& watch_id) {
  std::string out;
  try {
    quillet::util::JsonWriter w(out);
    w.begin_object();
    if (req_id) {
      w.key("reqId");
      w.string(*req_id);
    }
    w.key("rows");
    w.begin_array();
    for (const auto& row : rows) w.value(row);
    w.end_array();
    if (watch_id) {
      w.key("watchId");
      w.string(*watch_id);
    }
    w.end_object();
  } catch (const std::exception& e) {
    return error_answer(req_id, fmt::format("serialization error: {}", e.what()));
  }
  return out;
}

// Callers must have checked watch_id first, since it is dereferenced here.
std::string not_found(const WsRequest& req) {
  return error_answer(req.req_id, fmt::format("watch not found: {}", *req.watch_id));
}

// When poll yields no value, the answer is "watch not found"; otherwise each returned entity
// becomes one row.
std::string handle_poll(const WsRequest& req, std::string_view user, const state::AppState& st) {
  if (!req.watch_id) return error_answer(req.req_id, "watchPoll requires 'watchId'");
  auto changed = st.watches.poll(*req.watch_id, user, st.graph);
  if (!changed) return not_found(req);
  std::vector<quillet::util::JsonValue> rows;
  rows.reserve(changed->size());
  for (const auto& e : *changed) rows.push_back(encode_entity(e));
  return rows_answer(req.req_id, rows, req.watch_id);
}

std::string handle_unsub(const WsRequest& req, std::string_view user, const state::AppState& st) {
  if (!req.watch_id) return error_answer(req.req_id, "watchUnsub requires 'watchId'");
  // A non-empty ids list removes just those ids and the answer keeps watchId. An absent or empty
  // list drops the whole watch and the answer has no watchId.
  if (req.ids && !req.ids->empty()) {
    if (!st.watches.remove_ids(*req.watch_id, user, normalized(*req.ids))) return not_found(req);
    return rows_answer(req.req_id, {}, req.watch_id);
  }
  if (!st.watches.unsubscribe(*req.watch_id, user)) return not_found(req);
  return rows_answer(req.req_id, {}, std::nullopt);
}

// Deleter that lets a unique_ptr own a libdeflate compressor.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::expected<WsRequest, std::string> read_request(std::string_view text) {
  Reader reader(text);
  // Only ReadError is turned into an error text; any other exception propagates to the caller.
  try {
    return reader.request();
  } catch (const ReadError& e) {
    return std::unexpected(reader.where(e));
  }
}

// The watch is made at the graph's current version. Ids that graph.get does not find are still
// passed to subscribe but give no row in this first answer.
std::string handle_watch_sub(const WsRequest& req, std::string_view user,
                             const state::AppState& st) {
  if (!req.ids || req.ids->empty()) {
    return error_answer(req.req_id, "watchSub requires non-empty 'ids' array");
  }
  std::vector<std::string> ids = normalized(*req.ids);
  auto made = st.watches.subscribe(user, ids, st.graph.version());
  if (!made) return error_answer(req.req_id, made.error());
  std::vector<quillet::util::JsonValue> rows;
  for (const auto& id : ids) {
    if (auto e = st.graph.get(id)) rows.push_back(encode_entity(*e));
  }
  return rows_answer(req.req_id, rows, *made);
}

std::string handle_ws_request(const WsRequest& req, std::string_view user,
                              const state::AppState& state) {
  // Ops are matched exactly and case-sensitively; any other op gets an "unknown op" error that
  // echoes reqId.
  if (req.op == "watchSub") return handle_watch_sub(req, user, state);
  if (req.op == "watchPoll") return handle_poll(req, user, state);
  if (req.op == "watchUnsub") return handle_unsub(req, user, state);
  return error_answer(req.req_id, fmt::format("unknown op: {}", req.op));
}

std::string answer_text(std::string_view text, std::string_view user,
                        const state::AppState& state) {
  auto req = read_request(text);
  // The request was not read, so this error carries no reqId.
  if (!req) return error_answer(std::nullopt, fmt::format("invalid request: {}", req.error()));
  return handle_ws_request(*req, user, state);
}

std::expected<std::string, std::string> decompress_deflate(std::string_view bytes) {
  // kInflateCap bounds how much the inflater may produce from one frame.
  return quillet::util::inflate_raw_utf8(bytes, kInflateCap);
}

// Answers shorter than kCompressFrom go out as text. Longer ones are raw-deflated at level 1 into
// a binary frame when that is shorter.
WsPayload maybe_compress_response(std::string text) {
  if (text.size() < kCompressFrom) return {WsPayload::Kind::Text, std::move(text)};
  // One compressor per thread, made on the first large answer. A thread_local initializes once, so
  // if that allocation returned null, that thread sends every answer as text.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(1));
  if (!compressor) return {WsPayload::Kind::Text, std::move(text)};
  std::string out(text.size() - 1, '\0');
  // Room for one byte less than the text: a result that does not fit is
  // not shorter.
  const std::size_t n = libdeflate_deflate_compress(compressor.get(), text.data(), text.size(),
                                                    out.data(), out.size());
  // Zero means the result needed the full text length or more. For example, a 1000-byte text has a
  // 999-byte buffer, so it stays text unless deflate fits it in 999 bytes or fewer.
  if (n == 0) return {WsPayload::Kind::Text, std::move(text)};
  out.resize(n);
  return {WsPayload::Kind::Binary, std::move(out)};
}

}  // namespace zelvane::ws
