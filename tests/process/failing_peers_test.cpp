// Peers that fail while chat messages are handled, through the real binary:
// a tracking database that freezes or stops (users are told the service is
// unavailable, never that they are not registered, and are answered again
// once it is back), a gateway that trickles and a picture too large (cut off
// within their limits while other dialogues go on), and gateway replies
// that echo the request URL (no token printed).
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace failing_peers_test {

using namespace std::chrono_literals;
using support::GatewayAnswer;
using support::GatewayRequest;
using support::SentText;

constexpr const char* kUnavailable = "Servicio no disponible en este momento, intente mas tarde";
constexpr const char* kNotRegistered = "USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA";

// Each event is a new message (its own ID), so none is taken for a repeat.
std::string MessageEvent(const std::string& sender, const std::string& text) {
  return support::MessageEventJson{.sender = sender, .text = text}.Json();
}

// Posts the event without waiting for the reply, which comes only once the
// dialogue and its pauses are over.
std::future<support::Reply> Post(const std::string& sender, const std::string& text) {
  return std::async(std::launch::async, [event = MessageEvent(sender, text)] { return support::PostEvent(event); });
}

// Waits until a text with this body has been sent to the recipient.
bool WaitForText(const support::FakeGateway& gateway, const std::string& recipient, const std::string& body,
                 std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t seen = 0;; ++seen) {
    for (const SentText& t : gateway.Sent()) {
      if (t.recipient == recipient && t.body == body) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    gateway.WaitForSent(gateway.Sent().size() + 1, std::min<std::chrono::milliseconds>(left, 500ms));
  }
}

size_t CountTexts(const support::FakeGateway& gateway, const std::string& body) {
  size_t n = 0;
  for (const SentText& t : gateway.Sent()) n += t.body == body;
  return n;
}

// The tracking database on a server of its own, frozen (SIGSTOP) and then
// stopped; the contacts database stays up on the shared server. Its
// connection string also carries parameters of the format that do not apply
// here and a session variable, which must not get in the way.
TEST(FailingPeers, TrackingDatabaseFrozenOrStoppedMeansUnavailable) {
  support::ClearProxyEnvironment();
  support::FakeGateway gateway;
  auto tracking_server = support::MariaDb::StartPrivate();
  const auto tracking = tracking_server->NewDatabases();
  const auto contacts = support::SharedMariaDb().NewDatabases();
  tracking->ExecTracking(
      "INSERT INTO tc_users (id, name, phone) VALUES (1, 'Ana', '18095550101');"
      "INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES "
      "  (5, 'Camion', '860005', '2023-05-01 12:34:56', 50);"
      "INSERT INTO tc_user_device VALUES (1, 5);"
      "INSERT INTO tc_positions (id, deviceid, latitude, longitude) VALUES (50, 5, 18.4861, -69.9312)");
  support::Service service({.env = {
      {"TRACKING_DSN", tracking->TrackingDsn("timeout=2s&readTimeout=2s&writeTimeout=2s&parseTime=true&"
                                             "loc=Local&time_zone=%27%2B00:00%27")},
      {"CONTACTS_DSN", contacts->ContactsDsn()},
      {"GATEWAY_URL", gateway.URL()}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();

  const std::string phone = "18095550101";
  const std::string sender = phone + "@s.whatsapp.net";
  const std::string greeting = "Hola Ana usted esta registrado con el numero de telefono " + phone;
  std::vector<std::future<support::Reply>> posted;

  // Working first, so that the pool holds a connection when the server freezes.
  posted.push_back(Post(sender, "estatus 5"));
  ASSERT_TRUE(WaitForText(gateway, phone, "Consultando Ubicacion", 20s)) << service.Stdout();

  struct Step {
    const char* name;
    void (support::MariaDb::*change)();
    const char* text;
    std::string recipient;
    std::string expected;
  };
  const Step steps[] = {
      {"frozen", &support::MariaDb::Pause, "hola", sender, kUnavailable},
      {"frozen", nullptr, "estatus 5", sender, kUnavailable},
      {"back from frozen", &support::MariaDb::Resume, "hola", phone, greeting},
      {"stopped", &support::MariaDb::Stop, "hola", sender, kUnavailable},
      {"stopped", nullptr, "estatus 5", sender, kUnavailable},
      {"back from stopped", &support::MariaDb::Start, "estatus 5", phone, "Consultando Ubicacion"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.name) + ": " + step.text);
    if (step.change != nullptr) (tracking_server.get()->*step.change)();
    const size_t before = CountTexts(gateway, step.expected);
    posted.push_back(Post(sender, step.text));
    // The database's read and connect limits are 2 s here.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (CountTexts(gateway, step.expected) == before && std::chrono::steady_clock::now() < deadline) {
      gateway.WaitForSent(gateway.Sent().size() + 1, 200ms);
    }
    EXPECT_GT(CountTexts(gateway, step.expected), before) << service.Stdout();
  }
  EXPECT_EQ(CountTexts(gateway, kNotRegistered), 0u);
  EXPECT_EQ(CountTexts(gateway, "No hay ubicacion registrada"), 0u);
  EXPECT_EQ(CountTexts(gateway, kUnavailable), 4u);
  service.Stop();
  for (auto& reply : posted) reply.wait();
}

// One sender's gateway calls trickle (2 bytes a second), another's picture
// is larger than any profile picture; a third writes meanwhile. The trickle
// is cut off at the call's 30-second deadline, the picture at 4 MiB with
// the previous file kept, and the third dialogue is answered at once. Every
// reply echoes the request URL, and no token is printed.
TEST(FailingPeers, TricklingGatewayAndOversizedPictureAreCutOff) {
  support::ClearProxyEnvironment();
  support::FakeGateway gateway;
  const std::string token = support::DefaultSettings().at("GATEWAY_TOKEN");
  const std::string slow = "5215500000001@s.whatsapp.net";
  const std::string big = "5215500000002@s.whatsapp.net";
  const std::string other = "5215500000003@s.whatsapp.net";
  gateway.SetScenario([&](const GatewayRequest& r) -> std::optional<GatewayAnswer> {
    if (r.path == "/chat/send/text" && r.body.find(slow) != std::string::npos) {
      // A head of 78 bytes at 2 bytes a second: 39 s.
      return GatewayAnswer::Trickle(
          "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Padding: " + std::string(27, '.') + "\r\n\r\n{}", 500ms);
    }
    if (r.path == "/user/avatar" && r.body.find(big) != std::string::npos) {
      return GatewayAnswer::Json(R"({"code":200,"data":{"URL":")" + gateway.URL() + R"(/pictures/big.jpg"}})");
    }
    if (r.path == "/pictures/big.jpg") return GatewayAnswer{200, {}, std::string(5u << 20, 'p'), false, ""};
    GatewayAnswer answer = gateway.DefaultAnswer(r);
    if (r.path.rfind("/pictures/", 0) == 0) return answer;
    answer.headers.emplace_back("X-Request-Url", r.target);
    answer.body.insert(answer.body.size() - 1, R"(,"echo":")" + r.target + "\"");
    return answer;
  });
  support::Service service({.env = {{"GATEWAY_URL", gateway.URL()}}});
  std::ofstream(service.Dir() / "downloads/images" / (big + ".png")) << "old";
  ASSERT_TRUE(service.Start()) << service.Stderr();

  const auto start = std::chrono::steady_clock::now();
  auto slow_reply = Post(slow, "on 5");
  ASSERT_TRUE(gateway.WaitForRequests(3, 10s));  // slow's avatar, picture and first send
  auto big_reply = Post(big, "on 5");
  auto other_reply = Post(other, "on 5");
  EXPECT_TRUE(WaitForText(gateway, other, "EVIANDO COMANDO DE ACTIVACION ", 10s));
  EXPECT_TRUE(WaitForText(gateway, big, "EVIANDO COMANDO DE ACTIVACION ", 10s));
  EXPECT_EQ(slow_reply.wait_for(0s), std::future_status::timeout) << "the trickle ended early";

  // Cut off at the deadline: the webhook request is abandoned without a reply.
  ASSERT_EQ(slow_reply.wait_for(60s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slow_reply.get().status, 0);
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
  const std::string errors = service.Stderr();
  EXPECT_NE(errors.find("/chat/send/text?token=***\": Operation timed out after 30"), std::string::npos) << errors;

  EXPECT_EQ(big_reply.get().status, 200);
  EXPECT_EQ(other_reply.get().status, 200);
  std::ifstream kept(service.Dir() / "downloads/images" / (big + ".png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
  EXPECT_EQ(std::filesystem::file_size(service.Dir() / "downloads/images" / (other + ".png")),
            support::FakeGateway::Picture().size());

  const std::string output = service.Stdout();
  EXPECT_NE(output.find("X-Request-Url:[/user/avatar?token=***]"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("echo":"/user/contacts?token=***"})"), std::string::npos) << output;
  EXPECT_EQ(output.find(token), std::string::npos);
  EXPECT_EQ(errors.find(token), std::string::npos);
}

}  // namespace failing_peers_test
