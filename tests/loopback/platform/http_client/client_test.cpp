// The HTTP client against the stand-in gateway: reply parts, redirects,
// failures, connection reuse and proxies, each through both the blocking
// call and the call awaited on an event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http_client/client.hpp"
#include "support/closed_port.hpp"
#include "support/fake_gateway.hpp"

namespace {

using platform::http_client::Do;
using platform::http_client::Reply;
using platform::http_client::Request;
using support::FakeGateway;
using support::GatewayAnswer;
using support::GatewayRequest;

// Fetch awaited by a coroutine on an io_context of its own.
std::pair<Reply, platform::Error> FetchOnALoop(const Request& request) {
  // The context has no work but this one coroutine, so run() returns when it has finished and
  // result is filled by then. The request and result taken by reference both outlive the run.
  boost::asio::io_context io;
  std::pair<Reply, platform::Error> result;
  boost::asio::co_spawn(io, platform::http_client::Fetch(request),
                        [&](std::exception_ptr, std::pair<Reply, platform::Error> r) { result = std::move(r); });
  io.run();
  return result;
}

// The two entry points under test. Every TEST_P of the HttpClient suite runs once with each value,
// so both must give the same replies and the same error texts.
enum class Way { kDo, kFetch };

class HttpClient : public ::testing::TestWithParam<Way> {
 protected:
  // GetParam() has a value only while a parameterized test is running, so Send is for TEST_P
  // bodies and not for plain TEST or TEST_F ones.
  static std::pair<Reply, platform::Error> Send(const Request& request) {
    return GetParam() == Way::kDo ? Do(request) : FetchOnALoop(request);
  }

  // A proxy variable inherited from the shell would send the loopback requests elsewhere. Clearing
  // again in TearDown keeps what the proxy test sets from reaching later tests.
  void SetUp() override { support::ClearProxyEnvironment(); }
  void TearDown() override { support::ClearProxyEnvironment(); }

  // Whether a body is sent is a flag of its own, apart from the method and the text, so that a GET
  // can carry a body too.
  static Request Make(const std::string& method, const std::string& url, const std::string& body = "",
                      bool has_body = false) {
    Request r;
    r.method = method;
    r.url = url;
    r.body = body;
    r.has_body = has_body;
    return r;
  }

  // googletest builds a new fixture object for each test, so request and connection counts start
  // from zero every time.
  FakeGateway gateway;
};

TEST_P(HttpClient, ReplyKeepsStatusLineCanonicalHeadersAndBody) {
  gateway.SetScenario([](const GatewayRequest&) -> std::optional<GatewayAnswer> {
    // The same header is sent twice in different case to show that the values merge under one key.
    // The body is five bytes, which gives the Content-Length of 5 expected below although the
    // answer does not list that header.
    GatewayAnswer a{404, {{"x-request-id", "a"}, {"X-REQUEST-ID", "b"}, {"content-type", "text/x"}},
                    "gone\n", false, ""};
    return a;
  });
  Request request = Make("GET", gateway.URL() + "/user/avatar?token=t", R"({"Phone":"1"})", true);
  request.headers = {{"Content-Type", "application/json"}};
  const auto [reply, err] = Send(request);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reply.status, "404 Not Found");
  EXPECT_EQ(reply.status_code, 404);
  EXPECT_EQ(reply.body, "gone\n");
  EXPECT_FALSE(reply.body_error);
  // The whole map is compared, so a header too many fails as well. Keys are in canonical case, and
  // values sharing a key stay in the order they arrived: a, then b.
  const platform::http_client::Header expected{{"Content-Length", {"5"}},
                                               {"Content-Type", {"text/x"}},
                                               {"X-Request-Id", {"a", "b"}}};
  EXPECT_EQ(reply.headers, expected);

  // The GET carried its body and only the caller's header besides the
  // protocol's own.
  const auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/user/avatar?token=t");
  EXPECT_EQ(seen[0].body, R"({"Phone":"1"})");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  // libcurl adds an Accept header of its own by default, and an Expect header to some requests
  // with a body. Neither may reach the gateway.
  EXPECT_EQ(seen[0].headers.count("accept"), 0u);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(HttpClientKeys, CanonicalKeys) {
  // A capital starts the key and follows each hyphen, and other letters become small. An
  // underscore starts no new word, so x_y gives X_y, and a key containing a space comes back
  // unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"},
               {"x-a-b", "X-A-B"}, {"date", "Date"}, {"x_y", "X_y"}, {"bad key", "bad key"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(platform::http_client::CanonicalKey(c.in), c.out) << c.in;
}

TEST_P(HttpClient, FollowsNineRedirectsAndRefusesTheTenth) {
  const struct {
    int redirects;
    bool ok;
  } cases[] = {{9, true}, {10, false}};
  for (const auto& c : cases) {
    // Each case needs its own gateway, because the scenario decides by the number of requests seen
    // so far.
    FakeGateway g;
    const int redirects = c.redirects;
    g.SetScenario([&g, redirects](const GatewayRequest&) -> std::optional<GatewayAnswer> {
      // The request being answered is already counted. With 9 redirects, requests 1 to 9 are sent
      // on and the tenth gets the JSON. With 10, the tenth is redirected too and the client gives
      // up.
      if (static_cast<int>(g.Requests().size()) <= redirects) return GatewayAnswer::Redirect("/hop");
      return GatewayAnswer::Json("{}");
    });
    Request request = Make("POST", g.URL() + "/chat/send/text?token=secret", "{}", true);
    // The real URL carries the token. Errors must quote display_url instead, which is why the
    // expected message shows the stars even though the failure comes after several hops.
    request.display_url = g.URL() + "/chat/send/text?token=***";
    const auto [reply, err] = Send(request);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(reply.status, "200 OK");
    } else {
      EXPECT_EQ(err.Message(),
                "Post \"" + g.URL() + "/chat/send/text?token=***\": stopped after 10 redirects");
    }
    // Both cases end at ten requests: the original and nine hops. The refused tenth redirect must
    // not cause an eleventh.
    EXPECT_EQ(g.Requests().size(), 10u) << c.redirects;
  }
}

TEST_P(HttpClient, TransportFailuresNameMethodAndURL) {
  // A port where nothing listens.
  const support::ClosedPort down;
  const std::string down_url = down.URL() + "/x";
  const struct {
    const char* name;
    GatewayAnswer answer;
  } cases[] = {
      {"dropped", GatewayAnswer::Drop()},
      {"not HTTP", GatewayAnswer::Raw("HELLO THERE\r\n\r\n")},
  };
  for (const auto& c : cases) {
    gateway.SetScenario([&c](const GatewayRequest&) { return std::optional(c.answer); });
    const auto [reply, err] = Send(Make("GET", gateway.URL() + "/x"));
    ASSERT_TRUE(err) << c.name;
    // rfind with position 0 matches only at the start, so this is a prefix check. The method is
    // written as Get in the message, and the cause after the colon is left open because it differs
    // between failures.
    EXPECT_EQ(err.Message().rfind("Get \"" + gateway.URL() + "/x\": ", 0), 0u) << err.Message();
  }
  const auto [reply, err] = Send(Make("GET", down_url));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("Get \"" + down_url + "\": ", 0), 0u) << err.Message();
}

TEST_P(HttpClient, BodyThatBreaksOffKeepsTheReply) {
  gateway.SetScenario([](const GatewayRequest&) {
    // Ten bytes are announced and three arrive. As the head was complete, the call itself
    // succeeds, and the loss shows only in body_error beside the partial body.
    return std::optional(GatewayAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  });
  const auto [reply, err] = Send(Make("GET", gateway.URL() + "/x"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reply.status, "200 OK");
  EXPECT_EQ(reply.body, "abc");
  EXPECT_TRUE(reply.body_error);
}

// The call's deadline ends a peer that trickles, whether its head or only
// its body is still coming; the no-progress limit alone would wait on.
TEST_P(HttpClient, DeadlineEndsATricklingPeer) {
  // The head is 40 bytes long. At one byte every 50 ms it would need 2 s, so the 500 ms deadline
  // set below falls well inside it when the head trickles.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n";
  const auto every = std::chrono::milliseconds(50);  // 20 s for all bytes
  const struct {
    const char* name;
    GatewayAnswer answer;
    bool head_arrives;
  } cases[] = {
      {"head trickles", GatewayAnswer::Trickle("", head + std::string(400, 'x'), every), false},
      {"body trickles", GatewayAnswer::Trickle(head, std::string(400, 'x'), every), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetScenario([&](const GatewayRequest&) { return std::optional(c.answer); });
    Request request = Make("GET", gateway.URL() + "/x");
    request.deadline = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    const auto [reply, err] = Send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound is loose enough for a slow machine, yet far below the 20 s that reading every byte
    // would take.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The place of the error depends on how far the reply came: in err before the head is
    // complete, in body_error after it, when the reply is kept.
    const std::string failure = c.head_arrives ? reply.body_error.Message() : err.Message();
    EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
    EXPECT_EQ(!err, c.head_arrives);
  }
}

// A body over the cap is not read further: the reply counts as broken off
// and keeps the first max_body bytes; a body of exactly max_body is whole.
TEST_P(HttpClient, BodyOverTheCapIsCutOff) {
  // One byte more than the cap, 65537 against 65536, so the first request tests the smallest body
  // that is too large.
  std::string body(64 * 1024 + 1, 'b');
  // The body is captured by reference, so shortening it further down changes what the gateway
  // sends to the second request.
  gateway.SetScenario([&](const GatewayRequest&) { return std::optional(GatewayAnswer{200, {}, body, false, ""}); });
  Request request = Make("GET", gateway.URL() + "/x");
  request.max_body = 64 * 1024;
  const auto [over, over_err] = Send(request);
  ASSERT_FALSE(over_err) << over_err.Message();
  // Going over the cap is not a failed call: err stays empty, and the flag tells this case from a
  // connection that broke off.
  EXPECT_TRUE(over.body_too_large);
  EXPECT_EQ(over.body_error.Message(), "reply body larger than 65536 bytes");
  EXPECT_EQ(over.body, body.substr(0, 64 * 1024));

  // Now exactly 65536 bytes. The same request is sent again with the same cap, so only the body's
  // length differs.
  body.pop_back();
  const auto [exact, exact_err] = Send(request);
  ASSERT_FALSE(exact_err) << exact_err.Message();
  EXPECT_FALSE(exact.body_too_large);
  EXPECT_FALSE(exact.body_error);
  EXPECT_EQ(exact.body, body);
}

// The blocking call alone: its handles keep their connections across
// threads.
class BlockingHttpClient : public ::testing::Test {
 protected:
  void SetUp() override { support::ClearProxyEnvironment(); }
  void TearDown() override { support::ClearProxyEnvironment(); }
  static Request Post(const std::string& url) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = "{}";
    r.has_body = true;
    return r;
  }
  FakeGateway gateway;
};

TEST_F(BlockingHttpClient, ReusesOneConnectionAcrossCallsAndThreads) {
  for (int i = 0; i < 4; ++i) {
    const auto [reply, err] = Do(Post(gateway.URL() + "/chat/send/text"));
    ASSERT_FALSE(err) << err.Message();
  }
  Request contacts = Post(gateway.URL() + "/user/contacts");
  // The body stays on the request, so the connection must be reusable after a change of method as
  // well as of path.
  contacts.method = "GET";
  // The new thread has made no call before, so it can only get connection 1 if idle connections
  // are shared by the process and not kept per thread. Joining at once means that no two calls
  // overlap.
  std::thread other([&] { Do(contacts); });
  other.join();
  const auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(gateway.Connections(), 1);
}

TEST_F(BlockingHttpClient, ConcurrentCallsKeepTheirConnections) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const auto [reply, err] = Do(Post(gateway.URL() + "/chat/send/text"));
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(reply.status_code, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gateway.Requests().size(), static_cast<size_t>(kThreads * kCalls));
  // At most eight calls run at the same moment, so 200 requests need no more than eight
  // connections. There may be fewer when calls happen not to overlap.
  EXPECT_LE(gateway.Connections(), kThreads);
}

TEST_P(HttpClient, ProxyVariablesAreHonoured) {
  // A second gateway plays the proxy. It answers by itself and forwards nothing, so each request
  // is counted at exactly one of the two.
  FakeGateway proxy;
  const struct {
    const char* variable;
    const char* no_proxy;  // nullptr: unset
    bool through_proxy;
  } cases[] = {
      {"HTTP_PROXY", nullptr, true},
      {"http_proxy", nullptr, true},
      {"HTTP_PROXY", "127.0.0.1", false},
      {"HTTPS_PROXY", nullptr, false},  // only for https URLs
  };
  for (const auto& c : cases) {
    // Without this, HTTP_PROXY from the first case would still be set in the last one, which
    // expects a direct request.
    support::ClearProxyEnvironment();
    ::setenv(c.variable, proxy.URL().c_str(), 1);
    if (c.no_proxy != nullptr) ::setenv("NO_PROXY", c.no_proxy, 1);
    // Both gateways live through all the cases, so each case is judged by the growth of the counts
    // and not by their totals.
    const size_t proxy_before = proxy.Requests().size();
    const size_t direct_before = gateway.Requests().size();
    const auto [reply, err] = Send(Make("GET", gateway.URL() + "/user/contacts?token=t", "{}", true));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(reply.status, "200 OK");
    const auto via_proxy = proxy.Requests();
    EXPECT_EQ(via_proxy.size() - proxy_before, c.through_proxy ? 1u : 0u) << c.variable;
    EXPECT_EQ(gateway.Requests().size() - direct_before, c.through_proxy ? 0u : 1u) << c.variable;
    if (c.through_proxy) {
      // A plain HTTP request to a proxy names the full URL in its request line, where a direct one
      // has only the path and query.
      EXPECT_EQ(via_proxy.back().target, gateway.URL() + "/user/contacts?token=t");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HttpClient, ::testing::Values(Way::kDo, Way::kFetch),
                         [](const auto& info) { return info.param == Way::kDo ? "Do" : "Fetch"; });

}  // namespace
