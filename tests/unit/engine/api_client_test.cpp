// The command API client with the exchange injected: the request as the
// tracking server takes it, the status handed back, and the token masked in
// the printed line whatever form the server echoes it in.
#include "engine/api_client.hpp"

#include <gtest/gtest.h>

#include "support/await.hpp"
#include "support/stdout_capture.hpp"

namespace {

using platform::http_client::Reply;
using platform::http_client::Request;

// Its first two letters stand out in any line that shows a form of it.
constexpr const char* kToken = "Zq/en+ñ 1";

TEST(CommandApi, RequestStatusAndTheTokenNeverPrinted) {
  std::vector<Request> requests;
  const struct {
    int status;      // 0: no answer
    std::string body;  // the reply's body: the token echoed in its forms
  } cases[] = {
      {200, R"({"id":1,"deviceId":12})"},
      {403, std::string("denied for ") + kToken},
      {500, "Zq%2Fen%2B%C3%B1%201 Zq%2fen%2b%c3%b1+1"},
      {400, R"({"token":"Zq\/en+\u00f1 1"})"},
      {0, ""},
  };
  for (const auto& c : cases) {
    const engine::CommandApi api("http://tracking:8082", kToken, [&](Request request) -> boost::asio::awaitable<std::pair<Reply, platform::Error>> {
      requests.push_back(request);
      if (c.status == 0) co_return std::pair{Reply{}, platform::Error(std::string("Post \"x\": timed out, token ") + kToken)};
      Reply reply;
      reply.status_code = c.status;
      reply.status = std::to_string(c.status) + " Whatever";
      reply.body = c.body;
      co_return std::pair{std::move(reply), platform::Error()};
    });
    support::StdoutCapture capture;
    const int status = support::Await(api.Send(12, engine::Type::kStop));
    const std::string printed = capture.Stop();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed.find("Zq"), std::string::npos) << printed;
    EXPECT_NE(printed.find("engine command: POST http://tracking:8082/api/commands/send"), std::string::npos) << printed;
  }
  ASSERT_EQ(requests.size(), 5u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://tracking:8082/api/commands/send");
  EXPECT_TRUE(r.has_body);
  EXPECT_EQ(r.body, R"({"deviceId":12,"type":"engineStop","attributes":{}})");
  EXPECT_EQ(r.deadline, std::chrono::seconds(30));
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(engine::CommandApi::Body(7, engine::Type::kResume), R"({"deviceId":7,"type":"engineResume","attributes":{}})");
}

}  // namespace
