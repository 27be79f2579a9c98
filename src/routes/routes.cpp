// Templates, router and server loop of the web front.
#include "routes/routes.hpp"

#include <csignal>
#include <cstdlib>

#include "platform/console.hpp"
#include "platform/router.hpp"
#include "platform/static_files.hpp"
#include "settings/settings.hpp"
#include "routes/redelivery.hpp"
#include "routes/webhook_auth.hpp"

namespace routes {

using platform::console::Println;
namespace http = platform::http;
using verb = boost::beast::http::verb;

namespace {
constexpr const char* kTemplatePattern = "www/*";
constexpr const char* kStaticRoot = "./includes";
constexpr const char* kStaticPrefix = "/includes/";
constexpr const char* kWebhookPath = "/webhook";
constexpr const char* kStopped = "Stopped: every request in progress was answered";
constexpr const char* kStoppedCut = "Stopped at the drain limit; requests in progress closed without a reply:";
}  // namespace

platform::text_template::Set tpl;

void Start() {
  auto [set, err] = platform::text_template::ParseGlob(kTemplatePattern);
  if (err) {
    platform::console::WriteError(err.Message() + "\n");
    std::exit(2);
  }
  tpl = std::move(set);
}

http::Router Routes(std::shared_ptr<const std::atomic<bool>> draining) {
  return {
      {"/", false, {}, index},
      {"/healthz", false, {verb::get, verb::head},
       [draining = std::move(draining)](const http::Request& r) { return healthz(r, draining->load()); }},
      {kWebhookPath, false, {verb::post}, webhook},
      {kWebhookPath, false, {verb::get}, webhook},
      {kStaticPrefix, true, {},
       [root = std::make_shared<const http::StaticRoot>(kStaticRoot)](const http::Request& r) {
         return http::ServeFile(*root, r.path.substr(std::string_view(kStaticPrefix).size()), r);
       }},
  };
}

void server() {
  Println("Iniciando servidor de web");
  http::Stopping stopping{
      .signals = {SIGTERM, SIGINT},
      .drain = settings::Get().drainTimeout,
      // Messages cut off without a reply are run again on their next delivery.
      .before_cut = [] { Redelivery().ForgetUnfinished(); },
  };
  http::Router router = Routes(stopping.draining);
  const http::Served served = http::ListenAndServe(
      settings::Get().port, [router = std::move(router)](const http::Request& r) { return http::Dispatch(router, r); },
      {},
      // Webhook posts that fail authentication are refused before their body is read.
      [](const http::Request& r) { return RefuseWebhookHead(r, kWebhookPath); }, std::move(stopping));
  if (served.failure) {
    Println(served.failure);
  } else if (served.cut == 0) {
    Println(kStopped);
  } else {
    Println(kStoppedCut, served.cut);
  }
  // Threads of cut messages still use the settings, the database handles
  // and the client handles, which static destructors would tear down.
  if (served.work_left) std::_Exit(0);
}

void StartSrv() { server(); }

}  // namespace routes
