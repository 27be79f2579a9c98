// Templates, router and server loop of the web front.
#include "routes/routes.hpp"

#include <csignal>

#include "platform/console/console.hpp"
#include "platform/http_client/client.hpp"
#include "platform/http/router.hpp"
#include "platform/http/static_files.hpp"
#include "routes/service.hpp"
#include "routes/handlers/webhook_auth.hpp"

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
// Descriptors kept back from the connections besides the outgoing ones:
// the database pools (16 connections each, the queue's workers' handle
// besides), the picture files being written and the process's own files,
// with room to spare.
constexpr std::size_t kReservedFiles = 256;
}  // namespace

std::pair<platform::text_template::Set, platform::Error> LoadTemplates() {
  return platform::text_template::ParseGlob(kTemplatePattern);
}

// The routes in matching order: the first whose path and method match
// answers; a route that takes GET takes HEAD too. Only the paths' exact
// matches and the static prefix could meet, and they do not, so the order
// decides nothing today; a prefix route added before an exact one would
// take its requests. Only the webhook's POST and the tracking events' POST
// read a body: the server drops any other request's body unread.
http::Router Routes(Service& s, std::shared_ptr<const std::atomic<bool>> draining) {
  auto events = [&s](const http::Request& r) { return webhook(s, r); };
  http::Router routes = {
      {.path = "/", .handler = [&s](const http::Request& r) { return index(s, r); }},
      {.path = "/healthz",
       .methods = {verb::get},
       .handler = [draining](const http::Request& r) { return Healthz(r, draining->load()); }},
      {.path = "/readyz",
       .methods = {verb::get},
       .handler = [&s, draining](const http::Request&) { return Readyz(&s.readiness, draining->load()); }},
      {.path = "/metrics",
       .methods = {verb::get},
       .handler = [&s](const http::Request& r) { return MetricsPage(s.metrics, r, s.settings.metricsToken); }},
      // Webhook posts that fail authentication are refused before their
      // body is read.
      {.path = kWebhookPath,
       .methods = {verb::post},
       .handler = events,
       .head_check = [&s](const http::Request& r) { return RefuseWebhookHead(r, s.settings); },
       .takes_body = true},
      {.path = kWebhookPath, .methods = {verb::get}, .handler = events},
      {.path = kStaticPrefix,
       .prefix = true,
       .handler = [root = std::make_shared<const http::StaticRoot>(kStaticRoot)](const http::Request& r) {
         return http::ServeFile(*root, r.path.substr(std::string_view(kStaticPrefix).size()), r);
       }},
  };
  // The tracking server's forwarded events, refused before their body is
  // read without the secret header.
  if (s.alerts) {
    routes.push_back({.path = ::alerts::kIntakePath,
                      .methods = {verb::post},
                      .handler = [&s](const http::Request& r) { return s.alerts->Intake(r); },
                      .head_check = [&s](const http::Request& r) { return s.alerts->RefuseHead(r); },
                      .takes_body = true});
  }
  return routes;
}

ServeEnd server(Service& s, std::function<void()> worker_start) {
  Println("Iniciando servidor de web");
  http::Stopping stopping{
      .signals = {SIGTERM, SIGINT},
      .drain = s.settings.drainTimeout,
      // Messages cut off without a reply are run again on their next delivery.
      .before_cut = [&s] { s.delivery.BeforeCut(); },
  };
  auto router = std::make_shared<const http::Router>(Routes(s, stopping.draining));
  const http::Served served = http::ListenAndServe(
      s.settings.port, [router](const http::Request& r) { return http::Dispatch(*router, r); },
      {.body_budget = s.settings.bodyBudget,
       .outgoing_per_worker = platform::http_client::kMostConnectionsPerLoop,
       .reserved_files = kReservedFiles,
       .held = s.settings.maxDialogues},
      [router](const http::Request& r) { return http::CheckHead(*router, r); }, std::move(stopping),
      std::move(worker_start), [router](const http::Request& head) { return http::TakesBody(*router, head); });
  // A listener that could not be opened, or failed, is a failure of the
  // process, for its supervisor to restart it: the line goes to standard
  // error.
  if (served.failure) {
    platform::console::WriteError(platform::console::Text(served.failure) + "\n");
  } else if (served.cut == 0) {
    Println(kStopped);
  } else {
    Println(kStoppedCut, served.cut);
  }
  return {.work_left = served.work_left, .failed = static_cast<bool>(served.failure)};
}

ServeEnd StartSrv(Service& s, std::function<void()> worker_start) { return server(s, std::move(worker_start)); }

}  // namespace routes
