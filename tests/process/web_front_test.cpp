// The web front through the real binary: routes, router outcomes, the index
// page, static files and what must never be served.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/http.hpp"
#include "support/paths.hpp"
#include "support/service.hpp"

namespace web_front_test {

namespace fs = std::filesystem;
using support::Fetch;

// Each WebFront test starts its own service in SetUp, sends requests with Fetch or, where the raw
// bytes matter, RawExchange, and compares status, headers and body. Several tests change files
// under service.Dir() while the service runs. The IndexPage tests do without the fixture because
// they must replace the www folder before Start. ReadFile supplies the expected image bytes, read
// in binary mode so that they stay unchanged; it returns an empty string when the file can't be
// opened.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WebFront : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests to a
  // service that didn't start.
  void SetUp() override { ASSERT_TRUE(service.Start()) << service.Stderr(); }
  support::Service service;
};

TEST_F(WebFront, RoutesAndRouterOutcomes) {
  const std::string png = ReadFile(support::SourceDir() / "includes/img/pngegg.png");
  const struct {
    const char* method;
    const char* target;
    long status;
    // An empty string is still a check: the header must then read as empty.
    const char* content_type;  // nullptr: not checked
    std::optional<std::string> body;  // nullopt: not checked
    // Compared in every case, so a reply that should not redirect must have no location. Untidy
    // paths redirect to the cleaned absolute path with the query kept, while a slash too few or
    // too many gives a relative one: /includes/img leads to "img/".
    const char* location;
  } cases[] = {
      {"POST", "/", 200, "", "", ""},
      {"HEAD", "/", 200, "", "", ""},
      {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"DELETE", "/webhook", 405, "", "", ""},
      {"PUT", "/webhook", 405, "", "", ""},
      {"HEAD", "/webhook", 200, "", "", ""},  // HEAD wherever GET
      {"GET", "/webhook", 200, "", "", ""},
      {"POST", "/webhook/", 404, nullptr, "404 page not found\n", ""},
      {"GET", "/includes", 404, nullptr, "404 page not found\n", ""},
      {"GET", "/includes/img/nothere.png", 404, nullptr, "404 page not found\n", ""},
      {"GET", "/includes/img/pngegg.png", 200, "image/png", png, ""},
      {"GET", "//includes/./img/../img/pngegg.png?size=2&x", 301, nullptr, "", "/includes/img/pngegg.png?size=2&x"},
      {"PUT", "/a/../webhook", 301, nullptr, "", "/webhook"},
      {"GET", "/includes/img", 301, nullptr, "", "img/"},
      {"GET", "/includes/img/pngegg.png/", 301, nullptr, "", "../pngegg.png"},
      {"GET", "/includes/", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n<a href=\"img/\">img/</a>\n</pre>\n", ""},
  };
  for (const auto& c : cases) {
    const auto reply = Fetch(c.method, c.target);
    const std::string what = std::string(c.method) + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << what;
    if (c.content_type) {
      EXPECT_EQ(reply.Header("content-type"), c.content_type) << what;
    }
    // This asks whether the optional holds a value, not whether the text is empty, so the "" of
    // the redirects is compared too.
    if (c.body) {
      // Comparing inside EXPECT_TRUE keeps the binary image out of the failure message, which
      // gives only its size.
      EXPECT_TRUE(reply.body == *c.body) << what << " got " << reply.body.size() << " bytes";
    }
    EXPECT_EQ(reply.Header("location"), c.location) << what;
  }
}

TEST_F(WebFront, IndexPageIsTheTemplateAsHtml) {
  const auto reply = Fetch("GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "text/html; charset=utf-8");
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The same
  // idiom is used for the raw replies below.
  EXPECT_EQ(reply.body.rfind("<!DOCTYPE html>", 0), 0u) << reply.body.substr(0, 80);
  EXPECT_NE(reply.body.find("<code>ESTATUS id</code>"), std::string::npos) << "the inner template is expanded";
  EXPECT_EQ(reply.body.find("{{"), std::string::npos);
}

TEST_F(WebFront, StaticFilesHonourRangesAndDates) {
  const auto full = Fetch("GET", "/includes/img/pngegg.png");
  // The checks below cut their expected bytes and date out of this reply, so there is no point in
  // going on without it.
  ASSERT_EQ(full.status, 200);
  const std::string modified = full.Header("last-modified");
  ASSERT_FALSE(modified.empty());

  // Both ends of a range are inclusive and counted from zero. Byte 0 of a PNG file is 0x89 and
  // bytes 1 to 3 are the letters "PNG".
  const auto part = Fetch("GET", "/includes/img/pngegg.png", "", {"Range: bytes=1-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  EXPECT_EQ(part.Header("content-range"), "bytes 1-3/" + std::to_string(full.body.size()));

  // A range without a start counts from the end: the last four bytes.
  const auto tail = Fetch("GET", "/includes/img/pngegg.png", "", {"Range: bytes=-4"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, full.body.substr(full.body.size() - 4));

  // A start at or past the end of the file can't be satisfied. This holds as long as the image has
  // no more than 999999 bytes.
  EXPECT_EQ(Fetch("GET", "/includes/img/pngegg.png", "", {"Range: bytes=999999-"}).status, 416);
  // The file's own date means it has not changed since, hence 304 without the content; the older
  // date on the next line gets the file again.
  EXPECT_EQ(Fetch("GET", "/includes/img/pngegg.png", "", {"If-Modified-Since: " + modified}).status, 304);
  EXPECT_EQ(Fetch("GET", "/includes/img/pngegg.png", "", {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).status, 200);
}

TEST_F(WebFront, NothingOutsideTheStaticFolderIsServed) {
  const std::string secret = "velomar-secret-content-4711";
  // One copy lies a level above the service's folder and one directly in it, so that targets
  // climbing one or two levels out of includes would each find a real file.
  std::ofstream(service.Dir().parent_path() / "secret.txt") << secret;
  std::ofstream(service.Dir() / "secret.txt") << secret;
  // This link inside the static folder points back to its parent, so following it would reach the
  // secret without any dots in the path.
  fs::create_directory_symlink(service.Dir(), service.Dir() / "includes" / "up");
  const char* attempts[] = {
      "/includes/../secret.txt",
      "/includes/%2e%2e/secret.txt",
      "/includes/%2e%2e/%2e%2e/secret.txt",
      "/includes/..%2fsecret.txt",
      "/includes/..%2f..%2fsecret.txt",
      "/includes/%2E%2E%2F%2E%2E%2Fsecret.txt",
      "/includes/..%5csecret.txt",
      "/includes/..\\..\\secret.txt",
      "/includes/secret.txt%00.png",
      "/includes/%00../secret.txt",
      "/includes/up/secret.txt",
      "/includes/up/",
      "/includes/img/%2e%2e%2f%2e%2e%2f%2e%2e%2fsecret.txt",
  };
  for (const char* target : attempts) {
    for (const char* method : {"GET", "HEAD"}) {
      const auto reply = Fetch(method, target);
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << target;
      // A HEAD reply carries no content, so the search for the secret proves nothing there and the
      // status has to tell.
      EXPECT_NE(reply.status, 200) << method << " " << target;
      // A redirect may only lead to a path on this host.
      const std::string location = reply.Header("location");
      // Clients read a location that begins with two slashes as a host name followed by a path.
      EXPECT_FALSE(location.rfind("//", 0) == 0) << target;
    }
  }
}

TEST_F(WebFront, StaticFolderMayChangeWhileServing) {
  const fs::path includes = service.Dir() / "includes";
  // A FIFO would block whoever opens it for reading: it is not a file to serve.
  ASSERT_EQ(::mkfifo((includes / "pipe").c_str(), 0644), 0);
  // The time limit keeps a blocked open from holding up the test run.
  EXPECT_EQ(Fetch("GET", "/includes/pipe", "", {}, std::chrono::seconds(10)).status, 404);

  // The folder replaced by another, as a deployment does: within a second
  // the old folder's files are gone and the new one's are served.
  EXPECT_EQ(Fetch("GET", "/includes/img/pngegg.png").status, 200);
  // A rename leaves the directory itself intact, so a service that held on to it would go on
  // serving the old image.
  fs::rename(includes, service.Dir() / "includes.old");
  fs::create_directories(includes / "css");
  std::ofstream(includes / "css" / "new.css") << "body{}";
  long old_status = 200;
  // Up to 30 tries with pauses of 100 ms give the service about three seconds. Any status but 200
  // ends the loop, which is why 404 is checked separately afterwards.
  for (int i = 0; i < 30 && old_status == 200; ++i) {
    old_status = Fetch("GET", "/includes/img/pngegg.png").status;
    if (old_status == 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(old_status, 404);
  const auto reply = Fetch("GET", "/includes/css/new.css");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "body{}");
}

TEST_F(WebFront, ConnectionsCarrySeveralRequestsAndBadOnesGet400) {
  // Both requests go out together on one connection; the second asks for it to be closed, which
  // ends the exchange.
  const std::string two = support::RawExchange(
      "GET /webhook HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << two;
  EXPECT_NE(two.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << two;

  const std::string bad = support::RawExchange("BLAH\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad;

  // 2u << 20 is 2097152, so this single header is 2 MiB long.
  const std::string huge = support::RawExchange(
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2u << 20, 'a') + "\r\n\r\n", std::chrono::seconds(10));
  EXPECT_EQ(huge.rfind("HTTP/1.1 431 ", 0), 0u) << huge.substr(0, 80);

  // The service is still there for the next client.
  EXPECT_EQ(Fetch("GET", "/webhook").status, 200);
}

//---------------------------------------------------------------------------

TEST(IndexPage, PlainTextTemplateIsSentUnchangedAsText) {
  support::Service service;
  fs::remove_all(service.Dir() / "www");
  fs::create_directory(service.Dir() / "www");
  // The template comment vanishes but the space before it stays, hence "plain " with a trailing
  // space in the reply. The percent sign must come through as it is.
  std::ofstream(service.Dir() / "www" / "index") << "just text, 100% plain {{/* gone */}}\n";
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto reply = Fetch("GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "just text, 100% plain \n");
  EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
}

TEST(IndexPage, MissingIndexTemplateGivesEmptyReplyAndPrintsTheError) {
  support::Service service;
  fs::remove_all(service.Dir() / "www");
  fs::create_directory(service.Dir() / "www");
  // The folder holds a template, but its name is "index.html" and the page asks for "index".
  std::ofstream(service.Dir() / "www" / "index.html") << "<p>not named index</p>";
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto reply = Fetch("GET", "/");
  // The failure does not show in the status; only the printed line tells of it.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(service.WaitForStdout(
      "template: no template \"index\" associated with template \"index.html\"\n"));
}

}  // namespace web_front_test
