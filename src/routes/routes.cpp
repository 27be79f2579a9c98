// Templates, router and server loop of the web front.
#include "routes/routes.hpp"

#include <cstdlib>

#include "platform/console.hpp"
#include "platform/router.hpp"
#include "platform/static_files.hpp"
#include "settings/settings.hpp"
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

platform::text_template::Set tpl;

void Start() {
  auto [set, err] = platform::text_template::ParseGlob(kTemplatePattern);
  if (err) {
    platform::console::WriteError(err.Message() + "\n");
    std::exit(2);
  }
  tpl = std::move(set);
}

http::Router Routes() {
  return {
      {"/", false, {}, index},
      {"/healthz", false, {verb::get, verb::head}, healthz},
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
  http::Router router = Routes();
  platform::Error err = http::ListenAndServe(
      settings::Get().port, [router = std::move(router)](const http::Request& r) { return http::Dispatch(router, r); },
      {},
      // Webhook posts that fail authentication are refused before their body is read.
      [](const http::Request& r) { return RefuseWebhookHead(r, kWebhookPath); });
  Println(err);
}

void StartSrv() { server(); }

}  // namespace routes
