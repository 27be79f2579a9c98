// A gateway call that fails at the transport level while a chat message is
// handled, through the real binary: the webhook connection is dropped
// without a reply, standard error gets the failure with the token masked
// and a stack trace, and the service goes on serving.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "support/closed_port.hpp"
#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace gateway_failure_test {

using support::FakeGateway;
using support::GatewayAnswer;
using support::GatewayRequest;

TEST(GatewayFailure, AbandonsTheWebhookRequestAndServesOn) {
  const std::string token = support::DefaultSettings().at("GATEWAY_TOKEN");
  // Held shut for the whole test, so that the stand-in below cannot get it.
  const support::ClosedPort down;
  FakeGateway looping;
  looping.SetScenario([](const GatewayRequest& r) { return std::optional(GatewayAnswer::Redirect(r.target)); });
  const struct {
    const char* name;
    std::string gateway_url;
    std::string cause;  // regular expression
    size_t requests;
  } cases[] = {
      {"redirect loop", looping.URL(), "stopped after 10 redirects", 10},
      {"gateway down", down.URL(), ".+", 0},
  };
  const std::string event =
      support::MessageEventJson{.sender = "5215512345678@s.whatsapp.net", .text = "HOLA", .id = "3EB0"}.Json();
  for (const auto& c : cases) {
    support::ServiceOptions options;
    options.env["GATEWAY_URL"] = c.gateway_url;
    support::Service service(options);
    ASSERT_TRUE(service.Start()) << service.Stderr();

    const size_t before = looping.Requests().size();
    const support::Reply reply = support::PostEvent(event);
    EXPECT_EQ(reply.status, 0) << c.name << ": a reply came";
    EXPECT_EQ(looping.Requests().size() - before, c.requests) << c.name;
    EXPECT_EQ(support::Fetch("GET", "/").status, 200) << c.name;

    const std::regex panic_line(
        R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: panic serving 127\.0\.0\.1:\d+: Post ")" +
        std::regex_replace(c.gateway_url, std::regex(R"([.])"), R"(\.)") +
        R"(/user/avatar\?token=\*\*\*": )" + c.cause + "\n");
    const std::string errors = service.Stderr();
    EXPECT_TRUE(std::regex_search(errors, panic_line)) << c.name << "\n" << errors;
    const std::string output = service.Stdout();
    EXPECT_NE(output.find("URL:> " + c.gateway_url + "/user/avatar?token=***\n"), std::string::npos)
        << c.name << "\n" << output;
    // Nothing after the failed step ran.
    EXPECT_EQ(output.find("response Status:"), std::string::npos) << c.name;
    EXPECT_EQ(errors.find(token), std::string::npos) << c.name;
    EXPECT_EQ(output.find(token), std::string::npos) << c.name;
  }
}

}  // namespace gateway_failure_test
