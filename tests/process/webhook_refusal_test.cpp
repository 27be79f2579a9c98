// Webhook authentication through the real binary with its databases and the
// stand-in gateway: a chat message that fails it is refused on its head and
// runs nothing; and the service does not start with the webhook open unless
// the operator says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routes/handlers/webhook_auth.hpp"
#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace webhook_refusal_test {

using namespace std::chrono_literals;

// One service with real databases and a gateway gets the same message several times, each time
// with one credential absent or wrong. Its output, the gateway's requests and the contacts table
// together show that nothing ran. The properly authenticated post must come last, because it
// leaves traces in both places. The second test starts a service for each environment and checks
// whether it runs or exits, and what it prints.
const std::string kSender = "18095550177@s.whatsapp.net";
// Built from kSender during static initialisation, which follows the order in the file, so kSender
// has to stay above it.
const std::string kEvent =
    support::MessageEventJson{.sender = kSender, .text = "hola", .id = "3EB0AA", .push_name = "Eva"}.Json();

TEST(WebhookRefusal, UnauthenticatedMessageRunsNothing) {
  support::ClearProxyEnvironment();
  // Locals are destroyed in reverse order, so the service goes before the gateway and the
  // databases it uses.
  auto dbs = support::SharedMariaDb().NewDatabases();
  support::FakeGateway gateway;
  const std::string key = "hmac-key-77e2";
  // WEBHOOK_SECRET is not listed because support::Service sets one by default, as the "secret
  // alone" case below relies on. Both checks are therefore active here.
  support::Service service({.env = {{"TRACKING_DSN", dbs->TrackingDsn()},
                                    {"CONTACTS_DSN", dbs->ContactsDsn()},
                                    {"GATEWAY_URL", gateway.URL()},
                                    {"WEBHOOK_HMAC_KEY", key}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string body = "jsondata=" + support::FormEncode(kEvent);
  // The signature covers the body exactly as sent, with the "jsondata=" prefix and the form
  // encoding, so it is computed last.
  const std::string signature = "X-Hmac-Signature: " + routes::SignBody(key, body);
  const std::string secret = support::WebhookTarget();

  // Each case spoils a single credential, so the printed reason shows which check refused the
  // request.
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    const char* reason;
  } cases[] = {
      {"no secret", "/webhook", {signature}, "missing secret"},
      {"wrong secret", "/webhook?secret=guess", {signature}, "wrong secret"},
      {"no signature", secret, {}, "missing signature"},
      {"wrong signature", secret, {"X-Hmac-Signature: " + routes::SignBody("guess", body)}, "wrong signature"},
  };
  // Skips what the service printed while starting.
  std::size_t seen = service.Stdout().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals print one line a second per client address.
    std::this_thread::sleep_for(1100ms);
    const support::Reply reply = support::Fetch("POST", c.target, body, c.headers, 10s);
    EXPECT_EQ(reply.status, 401);
    // The refusal's line, and no line of the message's.
    const std::string all = service.Stdout();
    const std::string printed = all.substr(seen);
    seen = all.size();
    // The text right after this prefix differs between connections, so only the beginning and the
    // end of the line are compared.
    EXPECT_EQ(printed.rfind("webhook: rejected request from 127.0.0.1:", 0), 0u) << printed;
    EXPECT_TRUE(printed.ends_with(std::string(": ") + c.reason + "\n")) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
  EXPECT_TRUE(gateway.Requests().empty());
  EXPECT_TRUE(dbs->QueryContacts("SELECT * FROM contactos").empty());

  // The same message, authenticated, does run: the checks above could see it.
  EXPECT_EQ(support::Fetch("POST", secret, body, {signature}, 60s).status, 200);
  EXPECT_FALSE(gateway.Requests().empty());
  // One row, although the same sender was posted five times: the four refused posts left none.
  EXPECT_EQ(dbs->QueryContacts("SELECT * FROM contactos").size(), 1u);
}

TEST(WebhookRefusal, ServiceStartsOnlyWithAuthenticationOrItsWaiver) {
  const std::string refusal =
      "settings: set WEBHOOK_SECRET or WEBHOOK_HMAC_KEY so that only the gateway can post to /webhook "
      "(or WEBHOOK_AUTH=none to accept anyone)\n";
  const std::string warning =
      "webhook: WEBHOOK_HMAC_KEY and WEBHOOK_SECRET are not set; /webhook accepts unauthenticated events\n";
  const struct {
    const char* name;
    // nullopt takes a variable out of the defaults, while "" sets it to an empty value. The
    // service has to treat both as not set.
    std::map<std::string, std::optional<std::string>> env;
    bool starts;
  } cases[] = {
      {"neither set", {{"WEBHOOK_SECRET", std::nullopt}}, false},
      {"both empty", {{"WEBHOOK_SECRET", ""}, {"WEBHOOK_HMAC_KEY", ""}}, false},
      {"waiver misspelt", {{"WEBHOOK_SECRET", std::nullopt}, {"WEBHOOK_AUTH", "off"}}, false},
      {"waived", {{"WEBHOOK_SECRET", std::nullopt}, {"WEBHOOK_AUTH", "none"}}, true},
      {"key alone", {{"WEBHOOK_SECRET", std::nullopt}, {"WEBHOOK_HMAC_KEY", "k"}}, true},
      {"secret alone", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Service service({.env = c.env});
    // EXPECT rather than ASSERT, so that one failing environment does not hide the results of the
    // others.
    EXPECT_EQ(service.Start(), c.starts) << service.Stderr();
    if (c.starts) {
      // Looking for the name alone is enough, because the case with the misspelt value never gets
      // here.
      const bool waived = c.env.contains("WEBHOOK_AUTH");
      // Comparing two booleans checks both directions: the warning must appear when waived and
      // must be absent otherwise.
      EXPECT_EQ(service.Stdout().find(warning) != std::string::npos, waived) << service.Stdout();
      EXPECT_EQ(service.Stderr(), "");
    } else {
      // A refused start ends the process with status 2 and prints the refusal on stderr alone.
      EXPECT_EQ(service.Wait(), 2);
      EXPECT_EQ(service.Stderr(), refusal);
      EXPECT_EQ(service.Stdout(), "");
    }
  }
}

}  // namespace webhook_refusal_test
