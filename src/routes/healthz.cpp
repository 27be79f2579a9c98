// The health check at "/healthz": a load balancer or supervisor asks it
// whether this instance takes requests.
#include "routes/routes.hpp"

namespace routes {

platform::http::Response Healthz(const platform::http::Request&) {
  platform::http::Response res;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = "ok";
  return res;
}

}  // namespace routes
