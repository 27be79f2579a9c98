// Route matching, path cleaning and the router's own replies.
#include "platform/http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>

namespace platform::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string clean;
  for (const auto seg : segments) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) return "/";
  if (trailing) clean += '/';
  return clean;
}

std::string EncodePath(std::string_view path) {
  static constexpr auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
  return boost::urls::encode(path, kPathChars);
}

Response TextError(unsigned status, const std::string& text) {
  Response res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  res.body = text + "\n";
  return res;
}

Response NotFound() { return TextError(404, "404 page not found"); }

namespace {

bool Matches(const Route& route, const Request& request) {
  return route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
}

bool Allows(const Route& route, boost::beast::http::verb method) {
  return route.methods.empty() || std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

}  // namespace

std::optional<Response> CheckHead(const Router& router, const Request& head) {
  for (const Route& route : router) {
    if (!Matches(route, head) || !Allows(route, head.method)) continue;
    if (!route.head_check) return std::nullopt;
    return route.head_check(head);
  }
  return std::nullopt;
}

Response Dispatch(const Router& router, const Request& request) {
  const std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    Response res;
    res.status = 301;
    std::string location = EncodePath(clean);
    if (!request.query.empty()) location += "?" + request.query;
    res.headers = {{"Location", location}};
    return res;
  }
  bool path_matched = false;
  for (const Route& route : router) {
    if (!Matches(route, request)) continue;
    if (!Allows(route, request.method)) {
      path_matched = true;
      continue;
    }
    return route.handler(request);
  }
  if (path_matched) {
    Response res;
    res.status = 405;
    return res;
  }
  return NotFound();
}

}  // namespace platform::http
