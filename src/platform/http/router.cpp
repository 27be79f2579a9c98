// Route matching, path cleaning and the router's own replies.
#include "platform/http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>

namespace platform::http {

// Cuts the path at its slashes and keeps the surviving segments as a stack of views into it, so
// ".." drops the last one kept and does nothing on an empty stack. "/a/./b//../c/" keeps a and b,
// drops b, then keeps c, giving "/a/c/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // pos may equal the size, after a final slash: that last segment is empty and skipped, and pos
  // then passes the size and ends the loop.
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
  // Returned before the trailing slash is put back, or "/a/../" would become "//".
  if (clean.empty()) return "/";
  if (trailing) clean += '/';
  return clean;
}

bool IsCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Each segment after a slash: none empty but the one after a trailing
  // slash, none "." or "..".
  std::size_t pos = 1;
  for (;;) {
    const std::size_t next = path.find('/', pos);
    const std::string_view segment = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (segment == "." || segment == "..") return false;
    if (next == std::string_view::npos) return true;
    if (segment.empty()) return false;
    pos = next + 1;
  }
}

std::string EncodePath(std::string_view path) {
  // pchars leaves out the slash; without it here the separators would be escaped too.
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

using verb = boost::beast::http::verb;

bool PathMatches(const Route& route, const std::string& path) {
  return route.prefix ? path.starts_with(route.path) : path == route.path;
}

bool Takes(const std::vector<verb>& methods, verb method) {
  if (methods.empty()) return true;
  const auto has = [&methods](verb m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  // HEAD is let through by GET, but GET is not let through by HEAD.
  return has(method) || (method == verb::head && has(verb::get));
}

// The first route for the request's path and method; null when none.
const Route* Choose(const Router& router, const Request& request) {
  for (const Route& route : router) {
    if (PathMatches(route, request.path) && Takes(route.methods, request.method)) return &route;
  }
  return nullptr;
}

// The Allow header of a 405: every method some route takes at this path,
// HEAD beside GET, in one fixed order.
std::string AllowedMethods(const Router& router, const std::string& path) {
  static constexpr verb kOrder[] = {verb::get, verb::head, verb::post, verb::put, verb::patch, verb::delete_,
                                    verb::options};
  std::string allow;
  for (const verb method : kOrder) {
    const bool taken = std::any_of(router.begin(), router.end(), [&](const Route& route) {
      // A route without a method list would have been chosen before any 405, so only listed
      // methods count; a single GET route gives "GET, HEAD".
      return PathMatches(route, path) && !route.methods.empty() && Takes(route.methods, method);
    });
    if (!taken) continue;
    if (!allow.empty()) allow += ", ";
    allow += std::string(boost::beast::http::to_string(method));
  }
  return allow;
}

}  // namespace

std::optional<Response> CheckHead(const Router& router, const Request& head) {
  const Route* route = Choose(router, head);
  if (route == nullptr || !route->head_check) return std::nullopt;
  return route->head_check(head);
}

Response Dispatch(const Router& router, const Request& request) {
  if (!IsCleanPath(request.path)) {
    const std::string clean = CleanPath(request.path);
    Response res;
    res.status = 301;
    std::string location = EncodePath(clean);
    if (!request.query.empty()) location += "?" + request.query;
    res.headers = {{"Location", location}};
    return res;
  }
  if (const Route* route = Choose(router, request)) return route->handler(request);
  const bool path_matched = std::any_of(router.begin(), router.end(),
                                        [&request](const Route& route) { return PathMatches(route, request.path); });
  if (path_matched) {
    Response res;
    res.status = 405;
    res.headers = {{"Allow", AllowedMethods(router, request.path)}};
    return res;
  }
  return NotFound();
}

bool TakesBody(const Router& router, const Request& head) {
  if (!IsCleanPath(head.path)) return false;
  const Route* route = Choose(router, head);
  return route != nullptr && route->takes_body;
}

}  // namespace platform::http
