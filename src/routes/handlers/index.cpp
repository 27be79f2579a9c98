// The page at "/": the template "index", executed without data.
#include "platform/console/console.hpp"
#include "routes/routes.hpp"
#include "routes/service.hpp"

namespace routes {

platform::http::Response index(const Service& s, const platform::http::Request& r) {
  platform::http::Response res;
  if (r.method != boost::beast::http::verb::get) return res;
  auto [page, err] = platform::text_template::Execute(s.templates, "index");
  if (err) platform::console::Println(err);
  // No content type of our own: the server derives it from the first bytes.
  res.body = std::move(page);
  return res;
}

}  // namespace routes
