// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Comes up in a fixed order, then serves HTTP until the listener fails.
#include "platform/console.hpp"
#include "routes/routes.hpp"
#include "settings/settings.hpp"

int main() {
  settings::Load();
  platform::console::InitColours();
  // Tracking database, then contacts database, come here.
  routes::Start();
  platform::console::Println("Starting Velomar");
  routes::StartSrv();
  return 0;
}
