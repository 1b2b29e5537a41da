/*
 * Matches requests to routes and builds responses. RouteTable::find walks the routes in the order
 * they were added. path_matches compares a literal path exactly, or compares a pattern segment by
 * segment, where {name} placeholders capture percent-decoded values. Scope prepends its prefix to
 * each path it adds. Request looks headers up case-insensitively and params by exact name, and the
 * Response factories set the status and, except for text, the Content-Type.
 */
#include "zelvane/ops/route.hpp"

#include "zelvane/content.hpp"

namespace zelvane::ops {

namespace {

// Case is folded for ASCII A–Z only; every other byte is compared as it is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a malformed one is kept as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the %: "a%2Fb" becomes "a/b", while "%zz" and a trailing "%4"
    // stay as written. A decoded value can therefore contain '/'.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_val(s[i + 1]), lo = hex_val(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits on every slash and keeps empty pieces: "/a//b" gives "", "a", "", "b", and a trailing
// slash adds a final empty piece. A pattern and a path must therefore agree slash for slash.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                      : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Whether `path` matches the route pattern; fills the parameters.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>& params) {
  // A pattern without braces needs an exact match, with no decoding.
  if (pattern.find('{') == std::string_view::npos) return pattern == path;
  auto ps = segments(pattern);
  auto xs = segments(path);
  if (ps.size() != xs.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].size() >= 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      // A placeholder never matches an empty segment, so "/x/{id}" does not match "/x/".
      if (xs[i].empty()) return false;
      found.emplace_back(std::string(ps[i].substr(1, ps[i].size() - 2)), percent_decode(xs[i]));
    } else if (ps[i] != xs[i]) {
      return false;
    }
  }
  // params is written only on a full match, so a failed attempt leaves the caller's vector
  // untouched.
  params = std::move(found);
  return true;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      // The first header with a matching name decides the result. If its value is not visible
      // ASCII, the answer is nullopt; later headers of the same name are not tried.
      if (!content::is_visible_ascii(v)) return std::nullopt;
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::ok(std::string_view content_type, std::string body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

// Sets no Content-Type header.
Response Response::text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::from_error(const HaystackError& err) {
  auto eb = error::error_body(err);
  Response r;
  r.status = eb.status;
  r.headers.emplace_back("Content-Type", std::move(eb.content_type));
  r.body = std::move(eb.body);
  return r;
}

// Replaces the value of the first header whose name matches case-insensitively; otherwise it
// appends a new header.
void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

RouteTable::Scope& RouteTable::Scope::get(std::string_view path, Handler h, BodyMode body) {
  table_->add(Route{"GET", prefix_ + std::string(path), body, std::move(h)});
  return *this;
}

RouteTable::Scope& RouteTable::Scope::post(std::string_view path, Handler h, BodyMode body) {
  table_->add(Route{"POST", prefix_ + std::string(path), body, std::move(h)});
  return *this;
}

// The first route matching both path and method wins. If the path matches only under other
// methods, method_not_allowed is true and route is left unset; for example, a POST to a path
// registered only for GET.
RouteTable::Match RouteTable::find(std::string_view method, std::string_view path) const {
  Match m;
  for (const auto& r : routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!path_matches(r.path, path, params)) continue;
    if (r.method == method) {
      m.route = &r;
      m.method_not_allowed = false;
      m.params = std::move(params);
      return m;
    }
    m.method_not_allowed = true;
  }
  return m;
}

HandlerResult respond_grid(const quillet::data::HGrid& grid, std::string_view accept) {
  auto enc = content::encode_response_grid(grid, accept);
  if (!enc) return std::unexpected(content::encoding_error(enc.error()));
  return Response::ok(enc->content_type, std::move(enc->body));
}

}  // namespace zelvane::ops
