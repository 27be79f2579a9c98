// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Comes up in a fixed order, then serves HTTP until the listener fails.
#include "conn/conn.hpp"
#include "gps/gps.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "routes/routes.hpp"
#include "routes/webhook_auth.hpp"
#include "settings/settings.hpp"

int main() {
  settings::Load();
  platform::console::InitColours();
  platform::http_client::Init();  // before any thread exists
  routes::WarnIfUnauthenticated();
  gps::Start();
  conn::Start();
  routes::Start();
  platform::console::Println("Starting Velomar");
  routes::StartSrv();
  return 0;
}
