// The HTTP client awaited on an event loop: many requests under way on one
// loop thread without holding it, the loop's connection cache, the bound on
// connections per host, deadlines, the POST that is never sent twice, and
// a loop destroyed while requests are under way.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client/curl_multi.hpp"
#include "platform/http_client/client.hpp"
#include "support/fake_gateway.hpp"

namespace {

namespace asio = boost::asio;
using platform::http_client::Fetch;
using platform::http_client::Reply;
using platform::http_client::Request;
using support::FakeGateway;
using support::GatewayAnswer;
using support::GatewayRequest;
using Result = std::pair<Reply, platform::Error>;

constexpr auto kHangGuard = std::chrono::seconds(20);
constexpr long kPerHost = platform::http_client::CurlMulti::kConnectionsPerHost;
constexpr std::size_t kAtOnce = platform::http_client::CurlMulti::kTransfersAtOnce;

// Holds the replies of the stand-in until released (at the latest when the
// test ends, so that the stand-in's threads can finish). The stand-in waits
// on a copy of Opened(): a thread may wake after the gate itself is gone.
class Gate {
 public:
  ~Gate() { Release(); }
  std::shared_future<void> Opened() const { return open_; }
  void Release() {
    if (!released_.exchange(true)) promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> open_ = promise_.get_future().share();
  std::atomic<bool> released_{false};
};

// An io_context run by one thread of its own until its work is done.
class Loop {
 public:
  Loop() = default;
  ~Loop() {
    if (thread_.joinable()) {
      io.stop();
      thread_.join();
    }
  }
  void Start() {
    thread_ = std::thread([this] { io.run(); });
  }
  void Join() { thread_.join(); }
  asio::io_context io;

 private:
  std::thread thread_;
};

Request Make(const std::string& method, const std::string& url,
             std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  Request r;
  r.method = method;
  r.url = url;
  r.deadline = deadline;
  if (method == "POST") {
    r.body = R"({"Phone":"1"})";
    r.has_body = true;
  }
  return r;
}

class HttpFetch : public ::testing::Test {
 protected:
  void SetUp() override { support::ClearProxyEnvironment(); }

  // Replies to paths starting with "/held" wait for the gate.
  void HoldReplies() {
    gateway.SetScenario([open = gate.Opened()](const GatewayRequest& r) -> std::optional<GatewayAnswer> {
      if (r.path.rfind("/held", 0) != 0) return std::nullopt;
      open.wait();
      return GatewayAnswer::Json("{}");
    });
  }

  // Starts a Fetch on the io_context; its result lands in *out, and *done
  // is set then.
  static void Spawn(asio::io_context& io, Request request, Result* out, std::atomic<int>* done) {
    asio::co_spawn(io, Fetch(std::move(request)), [out, done](std::exception_ptr failure, Result r) {
      if (failure) r.second = platform::Error("exception");
      *out = std::move(r);
      ++*done;
    });
  }

  FakeGateway gateway;
  Gate gate;  // declared after the stand-in: released before it stops
};

TEST_F(HttpFetch, ManyRequestsUnderWayLeaveTheLoopFree) {
  HoldReplies();
  // More than the loop hands to libcurl at once: the rest wait for a slot.
  constexpr int kFetches = static_cast<int>(kAtOnce) + kPerHost / 2;
  Loop loop;
  std::vector<Result> results(kFetches);
  std::atomic<int> done{0};
  for (int i = 0; i < kFetches; ++i) {
    Spawn(loop.io, Make("POST", gateway.URL() + "/held/" + std::to_string(i)), &results[i], &done);
  }
  loop.Start();
  // As many requests as the loop may open connections to one host are
  // under way together; the others wait for a connection.
  ASSERT_TRUE(gateway.WaitForRequests(kPerHost, kHangGuard));
  // Meanwhile the loop's thread runs other work.
  std::promise<void> ran;
  asio::post(loop.io, [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kHangGuard), std::future_status::ready) << "the loop is held";
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(gateway.Connections(), kPerHost);

  gate.Release();
  loop.Join();
  ASSERT_EQ(done.load(), kFetches);
  for (const auto& [reply, err] : results) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(reply.status, "200 OK");
  }
  EXPECT_EQ(gateway.Requests().size(), static_cast<size_t>(kFetches));
  EXPECT_EQ(gateway.Connections(), kPerHost) << "the waiting requests reuse the connections";
}

TEST_F(HttpFetch, RequestsOneAfterAnotherReuseOneConnection) {
  asio::io_context io;
  std::vector<Result> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const char* method : {"POST", "GET", "POST", "GET"}) {
          results.push_back(co_await Fetch(Make(method, gateway.URL() + "/chat/send/text")));
        }
      },
      asio::detached_t{});
  io.run();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& [reply, err] : results) EXPECT_FALSE(err) << err.Message();
  const auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(gateway.Connections(), 1);
}

// A coroutine running on a strand of the loop (as code that shares state
// between coroutines may), made from the loop's executor or from a
// type-erased one, is served by the same loop's multi.
class HttpFetchOnStrand : public HttpFetch, public ::testing::WithParamInterface<bool> {};

TEST_P(HttpFetchOnStrand, AwaitedFromAStrandOfTheLoop) {
  asio::io_context io;
  std::vector<Result> results;
  const asio::any_io_executor erased = io.get_executor();
  asio::co_spawn(
      GetParam() ? asio::any_io_executor(asio::make_strand(erased)) : asio::any_io_executor(asio::make_strand(io)),
      [&]() -> asio::awaitable<void> {
        for (const char* method : {"POST", "GET"}) {
          results.push_back(co_await Fetch(Make(method, gateway.URL() + "/chat/send/text")));
        }
        // Beside a timer, as a run beside its lease renewals.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::seconds(60));
        auto first = co_await (Fetch(Make("GET", gateway.URL() + "/chat/send/text")) ||
                               later.async_wait(asio::use_awaitable));
        if (first.index() == 0) results.push_back(std::get<0>(std::move(first)));
      },
      asio::detached_t{});
  io.run_for(kHangGuard);
  ASSERT_EQ(results.size(), 3u) << "the requests never completed";
  for (const auto& [reply, err] : results) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(gateway.Requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Executors, HttpFetchOnStrand, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TypeErased" : "Loop"; });

// A host name goes through libcurl's resolver (whose wake-up sockets the
// loop watches too) and, for "localhost", possibly a refused IPv6 attempt
// first; the second request reuses the connection.
TEST_F(HttpFetch, ReachesAHostByName) {
  const std::string url = "http://localhost:" + std::to_string(gateway.Port()) + "/chat/send/text";
  asio::io_context io;
  std::vector<Result> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) results.push_back(co_await Fetch(Make("POST", url)));
      },
      asio::detached_t{});
  io.run();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [reply, err] : results) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(reply.status, "200 OK");
  }
  EXPECT_EQ(gateway.Connections(), 1);
}

// The deadline ends a request whose peer stays silent, and also one that is
// still waiting for a connection to the host (libcurl's own timeout does not
// run then).
TEST_F(HttpFetch, DeadlineEndsASilentOrWaitingRequest) {
  const struct {
    const char* name;
    int occupying;  // held requests started first
  } cases[] = {{"silent peer", 0},
               {"waiting for a connection", static_cast<int>(kPerHost)},
               {"waiting for a slot", static_cast<int>(kAtOnce)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway g;
    Gate held;
    g.SetScenario([open = held.Opened()](const GatewayRequest&) -> std::optional<GatewayAnswer> {
      open.wait();
      return GatewayAnswer::Json("{}");
    });
    Loop loop;
    std::vector<Result> occupying(c.occupying);
    std::atomic<int> occupying_done{0};
    for (int i = 0; i < c.occupying; ++i) Spawn(loop.io, Make("GET", g.URL() + "/held"), &occupying[i], &occupying_done);
    Result late;
    std::atomic<int> late_done{0};
    Spawn(loop.io, Make("GET", g.URL() + "/late", std::chrono::milliseconds(300)), &late, &late_done);
    loop.Start();
    for (int i = 0; i < 200 && late_done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(late_done.load(), 1) << "the deadline did not end the request";
    EXPECT_NE(late.second.Message().find("timed out"), std::string::npos) << late.second.Message();
    EXPECT_EQ(late.second.Message().rfind("Get \"" + g.URL() + "/late\": ", 0), 0u) << late.second.Message();
    held.Release();
    loop.Join();
    EXPECT_EQ(occupying_done.load(), c.occupying);
    for (const auto& [reply, err] : occupying) EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(HttpFetch, PostIsNeverSentAgainOnAFreshConnection) {
  // The second text reaches the stand-in on the kept-alive connection,
  // which then closes without a reply: the peer may have acted on it.
  std::atomic<int> sends{0};
  gateway.SetScenario([&sends](const GatewayRequest&) -> std::optional<GatewayAnswer> {
    if (++sends == 2) return GatewayAnswer::Drop();
    return std::nullopt;
  });
  asio::io_context io;
  std::vector<Result> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) results.push_back(co_await Fetch(Make("POST", gateway.URL() + "/chat/send/text")));
      },
      asio::detached_t{});
  io.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].second) << results[0].second.Message();
  EXPECT_NE(results[1].second.Message().find("Empty reply from server"), std::string::npos)
      << results[1].second.Message();
  const auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 2u) << "the dropped POST was sent again";
  EXPECT_EQ(seen[0].connection, seen[1].connection);
}

// A process stop destroys the loops with requests under way: the awaiting
// coroutines go away without resuming and libcurl is left with nothing of
// theirs (the sanitizer build checks the memory).
TEST_F(HttpFetch, DestroyingTheLoopMidRequestIsClean) {
  HoldReplies();
  std::atomic<int> resumed{0};
  {
    asio::io_context io;
    const auto fetch_twice = [&]() -> asio::awaitable<void> {
      // One connection is idle in the cache when the loop goes away.
      co_await Fetch(Make("GET", gateway.URL() + "/quick"));
      co_await Fetch(Make("POST", gateway.URL() + "/held"));
      ++resumed;
    };
    asio::co_spawn(io, fetch_twice(), asio::detached_t{});
    asio::co_spawn(io, Fetch(Make("GET", gateway.URL() + "/held")), [&resumed](std::exception_ptr, Result) { ++resumed; });
    for (int i = 0; i < 2000 && gateway.Requests("/held").size() < 2; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gateway.Requests("/held").size(), 2u);
  }
  EXPECT_EQ(resumed.load(), 0);
  gate.Release();

  // Another loop of the process fetches as before.
  asio::io_context io;
  Result after;
  std::atomic<int> done{0};
  Spawn(io, Make("GET", gateway.URL() + "/quick"), &after, &done);
  io.run();
  ASSERT_EQ(done.load(), 1);
  EXPECT_FALSE(after.second) << after.second.Message();
}

}  // namespace
