// Path cleaning and route selection.
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::http::CleanPath;

TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},          {"//", "/"},
      {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},
      {"/../..", "/"},     {"/..//x/", "/x/"},  {"a/b", "/a/b"},
      {"/includes/img/../img/p.png", "/includes/img/p.png"},
      {"//evil.example/x", "/evil.example/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;

  // A path is clean when cleaning leaves it as it is.
  const std::pair<const char*, bool> clean[] = {
      {"/", true},        {"/a/b", true},   {"/a/b/", true},  {"/.a/b..", true}, {"/webhook", true},
      {"", false},        {"a", false},     {"//", false},    {"/a//b", false},  {"/a/.", false},
      {"/a/./b", false},  {"/..", false},   {"/a/../", false}, {"/.", false},
  };
  for (const auto& [path, is_clean] : clean) EXPECT_EQ(platform::http::IsCleanPath(path), is_clean) << path;
}

TEST(Router, FirstMatchingRouteWinsAndMethodsFilter) {
  using verb = boost::beast::http::verb;
  auto answer = [](unsigned status) {
    // The status is captured by value because the handler is called long after answer has
    // returned.
    return [status](const platform::http::Request&) {
      platform::http::Response r;
      r.status = status;
      return r;
    };
  };
  // The second field makes a route match by prefix, as "/files/" does; the others match the exact
  // path. An empty method list takes any method. "/hook" appears twice, so a POST stops at the
  // first entry and a GET passes on to the second.
  const platform::http::Router router = {
      {"/", false, {}, answer(201)},
      {.path = "/hook", .methods = {verb::post}, .handler = answer(202), .takes_body = true},
      {"/hook", false, {verb::get}, answer(203)},
      {"/files/", true, {}, answer(204)},
      {"/health", false, {verb::get}, answer(205)},
      {"/both", false, {verb::delete_, verb::post}, answer(206)},
  };
  // Cleaning is decided before routing: "/x/../a b" redirects to "/a%20b", percent-encoded, though
  // no route has that path. The query is carried over unchanged. Allow gathers the methods of the
  // routes that share the path, adds HEAD beside GET, and keeps an order of its own: "/both" lists
  // DELETE first but answers "POST, DELETE".
  const struct {
    verb method;
    const char* path;
    const char* query;
    unsigned status;
    const char* location;
    const char* allow;
    bool takes_body;
  } cases[] = {
      {verb::get, "/", "", 201, "", "", false},
      {verb::post, "/", "", 201, "", "", false},
      {verb::post, "/hook", "", 202, "", "", true},
      {verb::get, "/hook", "", 203, "", "", false},
      {verb::head, "/hook", "", 203, "", "", false},  // HEAD wherever GET
      {verb::put, "/hook", "", 405, "", "GET, HEAD, POST", false},
      {verb::post, "/hook/", "", 404, "", "", false},
      {verb::get, "/files", "", 404, "", "", false},
      {verb::get, "/files/a/b", "", 204, "", "", false},
      {verb::delete_, "/files//a", "x=1&y", 301, "/files/a?x=1&y", "", false},
      {verb::post, "/x/../hook", "", 301, "/hook", "", false},
      {verb::get, "/a b", "", 404, "", "", false},
      {verb::get, "/x/../a b", "", 301, "/a%20b", "", false},
      {verb::head, "/health", "", 205, "", "", false},
      {verb::post, "/health", "", 405, "", "GET, HEAD", false},
      {verb::get, "/both", "", 405, "", "POST, DELETE", false},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    const std::string what = std::string(boost::beast::http::to_string(c.method)) + " " + c.path;
    const auto res = platform::http::Dispatch(router, req);
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.Header("Location"), c.location) << what;
    EXPECT_EQ(res.Header("Allow"), c.allow) << what;
    EXPECT_EQ(platform::http::TakesBody(router, req), c.takes_body) << what;
  }
}

}  // namespace
