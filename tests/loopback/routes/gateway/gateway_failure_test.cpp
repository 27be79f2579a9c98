// A gateway call that fails inside a request served by the HTTP server:
// the connection is dropped without a reply, the failure and its trace go
// to standard error with the token masked, and the server goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "platform/http_client/client.hpp"
#include "platform/http/server.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/await.hpp"
#include "support/service.hpp"
#include "support/stdout_capture.hpp"
#include "loopback/routes/gateway/gateway_fixture.hpp"

namespace {

using support::GatewayAnswer;
using support::GatewayRequest;

class GatewayFailureTest : public testing_gateway::GatewayTest {};

TEST_F(GatewayFailureTest, DropsTheConnectionWithoutReplyAndServesOn) {
  Answer([](const GatewayRequest&) { return std::optional(GatewayAnswer::Redirect("/chat/send/text")); });
  const unsigned short port = support::FreePort();
  // How often the failing request reached the handler. The server never
  // returns; it lives until the test process ends.
  const auto sends = std::make_shared<std::atomic<int>>(0);
  const auto client = std::make_shared<routes::Gateway>(Client());
  std::thread([port, sends, client] {
    platform::http::ListenAndServe(port, [sends, client](const platform::http::Request& r) {
      if (r.path == "/send") {
        ++*sends;
        support::Await(client->SendMsg("5215512345678@s.whatsapp.net", "Hola"));
      }
      return platform::http::Response{};
    });
  }).detach();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  platform::http_client::Request probe;
  probe.url = base + "/ok";
  // A fresh connection for the failing request: libcurl resends a request
  // once when a reused connection closes without a byte of reply.
  probe.headers = {{"Connection", "close"}};
  for (int i = 0; i < 200 && platform::http_client::Do(probe).second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  support::StdoutCapture out;
  support::StdoutCapture err(2);
  platform::http_client::Request send;
  send.method = "POST";
  send.url = base + "/send";
  send.has_body = true;
  const auto [failed_reply, failed] = platform::http_client::Do(send);
  const auto [reply, ok] = platform::http_client::Do(probe);
  const std::string errors = err.Stop();
  out.Stop();

  ASSERT_TRUE(failed) << "a reply came: " << failed_reply.status;
  EXPECT_EQ(sends->load(), 1) << "the client sent the request again";
  EXPECT_NE(failed.Message().find("Empty reply from server"), std::string::npos) << failed.Message();
  EXPECT_FALSE(ok) << ok.Message();
  EXPECT_EQ(reply.status, "200 OK");
  EXPECT_EQ(gateway.Requests().size(), 10u);
  const std::regex first_line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: panic serving 127\.0\.0\.1:\d+: Post ")" +
      std::regex_replace(gateway.URL(), std::regex(R"([.])"), R"(\.)") +
      R"(/chat/send/text\?token=\*\*\*": stopped after 10 redirects)");
  const std::string line = errors.substr(0, errors.find('\n'));
  EXPECT_TRUE(std::regex_match(line, first_line)) << line;
  EXPECT_GT(errors.size(), line.size() + 1) << "no stack trace";
  EXPECT_EQ(errors.find(testing_gateway::kToken), std::string::npos);
}

}  // namespace
