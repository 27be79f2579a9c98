// Templates, router and server loop of the web front.
#include "routes/routes.hpp"

#include "platform/console.hpp"
#include "platform/router.hpp"
#include "platform/static_files.hpp"
#include "routes/service.hpp"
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
}  // namespace

std::pair<platform::text_template::Set, platform::Error> LoadTemplates() {
  return platform::text_template::ParseGlob(kTemplatePattern);
}

http::Router Routes(const Service& s) {
  auto index_page = [&s](const http::Request& r) { return index(s, r); };
  auto events = [&s](const http::Request& r) { return webhook(s, r); };
  return {
      {"/", false, {}, index_page},
      {"/healthz", false, {verb::get, verb::head}, Healthz},
      {kWebhookPath, false, {verb::post}, events},
      {kWebhookPath, false, {verb::get}, events},
      {kStaticPrefix, true, {},
       [root = std::make_shared<const http::StaticRoot>(kStaticRoot)](const http::Request& r) {
         return http::ServeFile(*root, r.path.substr(std::string_view(kStaticPrefix).size()), r);
       }},
  };
}

void server(const Service& s, std::function<void()> worker_start) {
  Println("Iniciando servidor de web");
  http::Router router = Routes(s);
  platform::Error err = http::ListenAndServe(
      s.settings.port, [router = std::move(router)](const http::Request& r) { return http::Dispatch(router, r); },
      {},
      // Webhook posts that fail authentication are refused before their body is read.
      [&s](const http::Request& r) { return RefuseWebhookHead(r, kWebhookPath, s.settings); },
      std::move(worker_start));
  Println(err);
}

void StartSrv(const Service& s, std::function<void()> worker_start) { server(s, std::move(worker_start)); }

}  // namespace routes
