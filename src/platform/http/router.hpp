// Request router: an ordered list of routes, the first whose path and method
// match wins. Paths are matched whole (or as a prefix) against the cleaned
// request path; there is no trailing-slash folding. A route that takes GET
// takes HEAD as well. Only a route that says so takes a request body: the
// server drops the body of any other request unread (see TakesBody).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {

struct Route {
  std::string path = {};
  bool prefix = false;                               // match paths starting with `path`
  std::vector<boost::beast::http::verb> methods = {};  // empty: any method (GET: HEAD too)
  Handler handler = {};
  // Looks at the route's requests as soon as their head has arrived (see
  // HeadCheck): a response refuses the request before its body is read.
  HeadCheck head_check = {};
  bool takes_body = false;  // the handler reads the request's body
};

using Router = std::vector<Route>;

// The clean form of a path: "/" in front, repeated slashes collapsed, "."
// and ".." segments resolved (never above the root), a trailing slash kept.
std::string CleanPath(std::string_view path);
// Whether the path is in that form already (CleanPath would return it as
// it is), found without building the clean form.
bool IsCleanPath(std::string_view path);

// Routes one request. A path not in clean form gets a 301 to its clean form
// (query kept) whatever the method; no matching path gets 404
// "404 page not found"; a path that matches only with another method 405,
// with the methods it takes in Allow.
Response Dispatch(const Router& router, const Request& request);

// The head check of the route that a request's head matches (by its path as
// sent and its method), if it has one; nothing otherwise. For the server's
// HeadCheck.
std::optional<Response> CheckHead(const Router& router, const Request& head);

// Whether the route that Dispatch would choose for this head reads a body;
// false for the router's own replies (301, 404, 405). For the server's
// BodyWanted.
bool TakesBody(const Router& router, const Request& head);

// The standard plain-text error replies.
Response NotFound();
Response TextError(unsigned status, const std::string& text);

// The path percent-encoded for a Location header.
std::string EncodePath(std::string_view path);

}  // namespace platform::http
