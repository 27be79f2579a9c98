// Templates, router and server loop of the web front.
#include "routes/routes.hpp"

#include <cstdlib>

#include "platform/console.hpp"
#include "platform/router.hpp"
#include "platform/static_files.hpp"
#include "settings/settings.hpp"

namespace routes {

using platform::console::Println;
namespace http = platform::http;
using verb = boost::beast::http::verb;

namespace {
constexpr const char* kTemplatePattern = "www/*";
constexpr const char* kStaticRoot = "./includes";
constexpr const char* kStaticPrefix = "/includes/";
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
      {"/webhook", false, {verb::post}, webhook},
      {"/webhook", false, {verb::get}, webhook},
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
      settings::Get().port, [router = std::move(router)](const http::Request& r) { return http::Dispatch(router, r); });
  Println(err);
}

void StartSrv() { server(); }

}  // namespace routes
