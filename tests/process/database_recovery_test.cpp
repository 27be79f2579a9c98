// Databases that are down when the service starts: reported at start and on
// each message, used as soon as they are back, without a restart.
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace database_recovery_test {

// Each call is a new message, with an ID of its own.
std::string Message(const std::string& sender, const std::string& text) {
  return support::MessageEventJson{.sender = sender, .text = text}.Json();
}

TEST(DatabaseRecovery, DownAtStartThenBackWithoutRestart) {
  support::ClearProxyEnvironment();
  support::FakeGateway gateway;
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  databases->ExecTracking("INSERT INTO tc_users (id, name, phone) VALUES (1, 'Ana', '18095550101')");
  server->Stop();

  support::Service service({.env = {{"TRACKING_DSN", databases->TrackingDsn("timeout=5s")},
                                    {"CONTACTS_DSN", databases->ContactsDsn("timeout=5s")},
                                    {"GATEWAY_URL", gateway.URL()}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string sender = "18095550101@s.whatsapp.net";
  const std::string refused = "Error 2002 (HY000): Can't connect to server on '127.0.0.1'";
  const std::string at_start = service.Stdout();
  const auto tracking = at_start.find("Iniciando connexion a la base de datos ZEL\n" + refused);
  const auto contacts = at_start.find("Iniciando connexion a la base de datos\n" + refused);
  EXPECT_NE(tracking, std::string::npos) << at_start;
  EXPECT_NE(contacts, std::string::npos) << at_start;
  EXPECT_LT(tracking, contacts);

  // While down: the upsert and the user lookup each report the failure.
  ASSERT_EQ(support::PostEvent(Message(sender, "nada")).status, 200);
  const std::string while_down = service.Stdout().substr(at_start.size());
  std::size_t failures = 0;
  for (auto at = while_down.find(refused); at != std::string::npos; at = while_down.find(refused, at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << while_down;
  EXPECT_EQ(while_down.find(" <nil>\n"), std::string::npos) << while_down;

  server->Start();
  const std::size_t before = service.Stdout().size();
  ASSERT_EQ(support::PostEvent(Message(sender, "nada")).status, 200);
  const std::string once_back = service.Stdout().substr(before);
  EXPECT_NE(once_back.find("\n1 <nil>\n"), std::string::npos) << once_back;
  EXPECT_EQ(once_back.find("Error "), std::string::npos) << once_back;
  EXPECT_EQ(once_back.find("sql: "), std::string::npos) << once_back;
  EXPECT_EQ(databases->QueryContacts("SELECT nombre, telefono, avatar FROM contactos"),
            (support::DbTable{{"Ana", sender, sender + ".png"}}));
}

}  // namespace database_recovery_test
