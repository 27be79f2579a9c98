// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Comes up in a fixed order, then serves HTTP until SIGTERM or SIGINT and
// the drain that follows (or until the listener fails).
#include "conn/conn.hpp"
#include "gps/gps.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/open_files.hpp"
#include "routes/redelivery.hpp"
#include "routes/routes.hpp"
#include "routes/webhook_auth.hpp"
#include "settings/settings.hpp"

int main() {
  settings::Load();
  // Each held request keeps a descriptor for as long as its dialogue lasts.
  if (platform::Error err = platform::RaiseOpenFilesLimit()) platform::console::Println(err);
  platform::console::InitColours();
  platform::http_client::Init();  // before any thread exists
  routes::WarnIfUnauthenticated();
  gps::Start();
  conn::Start();
  routes::StartRedeliveryGuard();  // on the contacts database
  routes::Start();
  platform::console::Println("Starting Velomar");
  routes::StartSrv();
  return 0;
}
