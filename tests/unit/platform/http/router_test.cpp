// Path cleaning and route selection.
#include <gtest/gtest.h>

#include "platform/http/router.hpp"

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
}

TEST(Router, FirstMatchingRouteWinsAndMethodsFilter) {
  using verb = boost::beast::http::verb;
  auto answer = [](unsigned status) {
    return [status](const platform::http::Request&) {
      platform::http::Response r;
      r.status = status;
      return r;
    };
  };
  const platform::http::Router router = {
      {"/", false, {}, answer(201)},
      {"/hook", false, {verb::post}, answer(202)},
      {"/hook", false, {verb::get}, answer(203)},
      {"/files/", true, {}, answer(204)},
  };
  const struct {
    verb method;
    const char* path;
    const char* query;
    unsigned status;
    const char* location;
  } cases[] = {
      {verb::get, "/", "", 201, ""},
      {verb::post, "/hook", "", 202, ""},
      {verb::get, "/hook", "", 203, ""},
      {verb::put, "/hook", "", 405, ""},
      {verb::post, "/hook/", "", 404, ""},
      {verb::get, "/files", "", 404, ""},
      {verb::get, "/files/a/b", "", 204, ""},
      {verb::delete_, "/files//a", "x=1&y", 301, "/files/a?x=1&y"},
      {verb::get, "/a b", "", 404, ""},
      {verb::get, "/x/../a b", "", 301, "/a%20b"},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    const auto res = platform::http::Dispatch(router, req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.Header("Location"), c.location) << c.path;
  }
}

}  // namespace
