// Replays of signed webhook bodies, through the real binary, a real MariaDB
// and the stand-in gateway: with an HMAC key, a chat message whose
// Info.Timestamp is older than REDELIVERY_WINDOW is answered and not run,
// and one without an ID runs once per distinct body within the window; a
// secret in the URL changes neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "routes/handlers/webhook_auth.hpp"
#include "support/delivery_fixture.hpp"
#include "support/http.hpp"
#include "support/message_event.hpp"
#include "support/service.hpp"

namespace signed_replay_test {

using namespace std::chrono_literals;

constexpr const char* kKey = "hmac-key-replay-31";
const std::string kChat = "18095550501@s.whatsapp.net";

using support::Timestamp;

// A chat message without text (no replies, no pause); empty id or
// timestamp: the member is left out.
std::string Message(const std::string& id, const std::string& timestamp, const std::string& name = "Ana") {
  std::string info = R"("Chat":")" + kChat + R"(","Sender":")" + kChat + R"(","PushName":")" + name + R"(")";
  if (!id.empty()) info += R"(,"ID":")" + id + R"(")";
  if (!timestamp.empty()) info += R"(,"Timestamp":")" + timestamp + R"(")";
  return R"({"type":"Message","event":{"Info":{)" + info + R"(},"Message":{"conversation":""}}})";
}

using SignedReplay = support::DeliveryTest;

TEST_F(SignedReplay, StaleSignedMessagesAreNotRunAndIdlessOnesRunOncePerBody) {
  support::Service service(
      Options({{"WEBHOOK_HMAC_KEY", kKey}, {"WEBHOOK_SECRET", std::nullopt}, {"REDELIVERY_WINDOW", "1h"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string stale = Timestamp(-2h);
  const struct {
    const char* name;
    std::string event;
    std::size_t runs;   // after this delivery
    std::string line;   // printed, when not empty
  } cases[] = {
      {"older than the window", Message("3EB1S1", stale), 0,
       "Signed message older than the redelivery window, not run: message 3EB1S1 in chat " + kChat + " sent " +
           stale + "\n"},
      {"within the window", Message("3EB1S2", Timestamp(-50min)), 1, ""},
      {"a clock a little ahead", Message("3EB1S3", Timestamp(2min)), 2, ""},
      {"no timestamp: as the gateway signed it", Message("3EB1S4", ""), 3, ""},
      {"no ID", Message("", Timestamp(-1min)), 4, ""},
      {"no ID, the same body again", Message("", Timestamp(-1min)), 4, "Repeated delivery, not run again: message body-sha256:"},
      {"no ID, another body", Message("", Timestamp(-1min), "Eva"), 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "jsondata=" + support::FormEncode(c.event);
    service.NewStdout();
    const support::Reply reply =
        support::Fetch("POST", "/webhook", body, {"X-Hmac-Signature: " + routes::SignBody(kKey, body)}, 30s);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(Runs(), c.runs);
    const std::string printed = service.NewStdout();
    if (!c.line.empty()) {
      EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
  }
}

TEST_F(SignedReplay, ASecretInTheUrlChangesNothing) {
  support::Service service(Options({{"REDELIVERY_WINDOW", "1h"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(support::PostEvent(Message("3EB1S5", Timestamp(-2h))).status, 200);
  EXPECT_EQ(Runs(), 1u) << "a stale time is no sign of a replay here";
  const std::string idless = Message("", Timestamp(-1min));
  EXPECT_EQ(support::PostEvent(idless).status, 200);
  EXPECT_EQ(support::PostEvent(idless).status, 200);
  EXPECT_EQ(Runs(), 3u) << "an event without an ID is never a repeat";
}

}  // namespace signed_replay_test
