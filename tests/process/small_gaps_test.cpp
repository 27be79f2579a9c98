// Smaller things a stranger or a careless setup could use, through the
// real binary: 405 replies name the methods allowed and HEAD goes wherever
// GET does; /metrics is for this host or a bearer of METRICS_TOKEN; the
// gateway token travels percent-encoded and is never printed in any form;
// refusals print one line a second per client address; characters that
// reorder or break a line are escaped; a picture that cannot be written
// says where and why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/raw_client.hpp"
#include "support/service.hpp"

namespace small_gaps_test {

using namespace std::chrono_literals;
using support::Fetch;

// Counts overlapping matches, because each search resumes one character past the last hit: "aa" in
// "aaa" gives 2. An empty part would match at every position, so pass real text.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A chat message without text: the steps run, the dialogue sends nothing.
std::string Message(const std::string& id, const std::string& name = "Ana") {
  // The id and name go into the JSON as they are, so a quote or a backslash in either would break
  // the event. The UTF-8 separators that a later test puts in the name are legal unescaped inside
  // a JSON string.
  return R"({"type":"Message","event":{"Info":{"Chat":"18095550601@s.whatsapp.net",)"
         R"("Sender":"18095550601@s.whatsapp.net","ID":")" +
         id + R"(","PushName":")" + name + R"("},"Message":{"conversation":""}}})";
}

// An IPv4 address of this host that is not a loopback one, if it has one.
std::optional<std::string> OutsideAddress() {
  ifaddrs* list = nullptr;
  // A failed call leaves no list to free, so this early return leaks nothing. Past this point the
  // function leaves only through freeifaddrs.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be checked before its family
    // is read. Only AF_INET entries may pass, since the cast below reads the entry as a
    // sockaddr_in.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    // Copies the text into the optional's string, since the buffer ends with this pass of the
    // loop. Setting it also stops the loop, so the first match wins.
    found = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  }
  ::freeifaddrs(list);
  return found;
}

// Sends each row to one running service. The HEAD rows check that the status and the content type
// arrive without a body, including the 503 of /readyz; the 405 rows must list the allowed methods
// exactly as written, order included.
TEST(SmallGaps, MethodsNotAllowedAreNamedAndHeadGoesWhereverGetDoes) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const struct {
    const char* method;
    const char* target;
    long status;
    const char* allow;
    const char* content_type;  // nullptr: not checked
  } cases[] = {
      {"PUT", "/webhook", 405, "GET, HEAD, POST", nullptr},
      {"DELETE", "/webhook", 405, "GET, HEAD, POST", nullptr},
      {"POST", "/healthz", 405, "GET, HEAD", nullptr},
      {"POST", "/readyz", 405, "GET, HEAD", nullptr},
      {"PUT", "/metrics", 405, "GET, HEAD", nullptr},
      {"HEAD", "/healthz", 200, "", "text/plain; charset=utf-8"},
      {"HEAD", "/readyz", 503, "", "text/plain; charset=utf-8"},  // no database here
      {"HEAD", "/metrics", 200, "", "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/webhook", 200, "", nullptr},
      {"HEAD", "/includes/img/pngegg.png", 200, "", "image/png"},
      {"HEAD", "/", 200, "", nullptr},
  };
  // Takes the start-up lines out of the way, so that the check after the loop sees only what the
  // requests printed.
  service.NewStdout();
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    const support::Reply reply = Fetch(c.method, c.target, "", {}, 10s);
    EXPECT_EQ(reply.status, c.status) << what;
    EXPECT_EQ(reply.Header("allow"), c.allow) << what;
    EXPECT_EQ(reply.body, "") << what;
    if (c.content_type) {
      EXPECT_EQ(reply.Header("content-type"), c.content_type) << what;
    }
  }
  EXPECT_EQ(service.NewStdout(), "") << "the webhook ran nothing for HEAD";
}

TEST(SmallGaps, MetricsOnlyToThisHostOrTheTokensBearer) {
  const std::optional<std::string> outside = OutsideAddress();
  // With loopback addresses alone there is no way to look like an outside client, so the test is
  // skipped instead of failing.
  if (!outside) GTEST_SKIP() << "this host has no address but loopback ones";
  const std::string token = "scrape-token-8d1";
  // Sends a hand-written request to the given address and returns the status line alone. The
  // fields must each end in CRLF, since the last CRLF added here is the blank line that closes the
  // header.
  const auto get = [](const std::string& address, const std::string& fields) {
    support::RawClient client(0, address);
    client.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n");
    const std::string reply = client.Read("", 10s);
    // If there is no CRLF, find returns npos and substr keeps the whole reply, so a cut or missing
    // answer shows up in the failed comparison.
    return reply.substr(0, reply.find("\r\n"));
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  {
    // This service lives only inside the block and is gone before the one with a token starts.
    support::Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    EXPECT_EQ(get("127.0.0.1", ""), ok);
    EXPECT_EQ(get(*outside, ""), forbidden);
    // Offering a token must not help while none is configured: the setting opens the door, not the
    // header.
    EXPECT_EQ(get(*outside, "Authorization: Bearer " + token + "\r\n"), forbidden) << "no token is set";
  }
  support::Service service({.env = {{"METRICS_TOKEN", token}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const struct {
    const char* name;
    std::string address;
    std::string fields;
    std::string status;
  } cases[] = {
      {"this host", "127.0.0.1", "", ok},
      {"outside, no token", *outside, "", forbidden},
      {"outside, wrong token", *outside, "Authorization: Bearer wrong-token\r\n", forbidden},
      {"outside, token not as a bearer", *outside, "Authorization: " + token + "\r\n", forbidden},
      {"outside, the token", *outside, "Authorization: Bearer " + token + "\r\n", ok},
  };
  // The first row shows that setting a token does not take access away from this host; the fourth,
  // that the right token without the Bearer scheme is still refused.
  for (const auto& c : cases) EXPECT_EQ(get(c.address, c.fields), c.status) << c.name;
}

// Makes the gateway echo the token back in several spellings, then looks for any of them in all
// the service prints. Both the encoding on the way out and the masking on the way back are
// checked.
TEST(SmallGaps, TheTokenTravelsPercentEncodedAndIsNeverPrinted) {
  support::ClearProxyEnvironment();
  const std::string token = "to ken/+&%\xc3\xa9\"<x>";
  // The space must become %20 and not a plus, since the token also holds a real plus, which
  // becomes %2B. The two UTF-8 bytes of the accented letter are escaped one by one.
  const std::string in_url = "to%20ken%2F%2B%26%25%C3%A9%22%3Cx%3E";
  support::FakeGateway gateway;
  // Replies that quote the request URL as gateways and proxies do: lower-case
  // escapes, a decoded URL in a JSON text, a header.
  gateway.SetScenario([&](const support::GatewayRequest& r) -> std::optional<support::GatewayAnswer> {
    std::string lower = in_url;
    // The token's own letters are lower case already, so this changes only the hex digits of the
    // escapes, such as %2F to %2f.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    const std::string json = R"(to ken\/+\u0026%\u00e9\"\u003cx\u003e)";
    // The plain token at the end holds a bare quote, so this body is not well-formed JSON. Masking
    // therefore has to work on the text, not on parsed values.
    auto answer = support::GatewayAnswer::Json(
        R"({"code":500,"error":"no picture for token=)" + lower + " (" + json + ") or " + token + R"("})", 500);
    answer.headers.emplace_back("X-Request-Url", r.target);
    return answer;
  });
  support::Service service({.env = {{"GATEWAY_URL", gateway.URL()}, {"GATEWAY_TOKEN", token}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  support::PostEvent(Message("3EB1T1"));
  // Without this the loop below would pass even if no request had been made.
  ASSERT_FALSE(gateway.Requests().empty());
  for (const auto& request : gateway.Requests()) {
    EXPECT_EQ(request.Query("token"), in_url) << request.target;
  }
  const std::string everything = service.Stdout() + service.Stderr();
  // Shows that the gateway's reply was really printed, with the token masked. Otherwise the
  // searches below could succeed merely because nothing was logged.
  EXPECT_NE(everything.find("error\":\"no picture for token=***"), std::string::npos) << everything;
  // The two short pieces catch what whole-token searches miss: "to ken" also begins the
  // JSON-escaped spelling, and "ken%2f" is part of the lower-case URL spelling.
  for (const std::string& form : {token, in_url, std::string("to ken"), std::string("ken%2f")}) {
    EXPECT_EQ(everything.find(form), std::string::npos) << form << " in\n" << everything;
  }
}

TEST(SmallGaps, RefusalsPrintOneLineASecondPerAddress) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  constexpr int kRefused = 50;
  for (int i = 0; i < kRefused; ++i) EXPECT_EQ(Fetch("POST", "/webhook?secret=guess", "{}").status, 401);
  // A little over a second, so that the next refusal may print again and report what was held
  // back.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Fetch("POST", "/webhook?secret=guess", "{}").status, 401);
  const std::string out = service.Stdout();
  const std::size_t lines = Count(out, "webhook: rejected request from 127.0.0.1:");
  // The burst prints at least one line and the refusal after the pause another. A third is allowed
  // because 50 requests on a slow machine may run on into a second interval.
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 3u) << out;
  // The last says how many went unsaid since the one before.
  const auto last = out.rfind("webhook: rejected request from 127.0.0.1:");
  EXPECT_NE(out.find(" more not shown)\n", last), std::string::npos) << out.substr(last);
}

TEST(SmallGaps, CharactersThatReorderOrBreakALineAreEscaped) {
  support::ClearProxyEnvironment();
  support::FakeGateway gateway;
  support::Service service({.env = {{"GATEWAY_URL", gateway.URL()}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // A line separator, a right-to-left override and an isolate.
  const std::string name = "Eve\xe2\x80\xa8" "URL:> forged \xe2\x80\xae" "exe.txt\xe2\x81\xa6";
  EXPECT_EQ(support::PostEvent(Message("3EB1U1", name)).status, 200);
  const std::string out = service.Stdout();
  // The line breaks at both ends pin the whole name to a single console line: U+2028, U+202E and
  // U+2066 appear as visible escapes, and the forged "URL:>" stays in the middle of it.
  EXPECT_NE(out.find("\n1  Eve\\u2028URL:> forged \\u202eexe.txt\\u2066\n"), std::string::npos) << out;
  // Searches the entire output, not just the name's line, because the same name also arrives
  // inside the event.
  for (const char* raw : {"\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x81\xa6"}) EXPECT_EQ(out.find(raw), std::string::npos);
}

TEST(SmallGaps, APictureThatCannotBeWrittenSaysWhereAndWhy) {
  support::ClearProxyEnvironment();
  support::FakeGateway gateway;
  // Leaves out the folder that pictures are saved to, so opening the file fails with ENOENT, whose
  // system text ends the expected line.
  support::Service service({.env = {{"GATEWAY_URL", gateway.URL()}}, .make_downloads = false});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // The event is still answered with 200: a picture that cannot be saved does not fail the
  // delivery.
  EXPECT_EQ(support::PostEvent(Message("3EB1V1")).status, 200);
  EXPECT_NE(service.Stdout().find("\nAvatar not saved: open downloads/images/18095550601@s.whatsapp.net.png: No such "
                                  "file or directory\n"),
            std::string::npos)
      << service.Stdout();
}

}  // namespace small_gaps_test
