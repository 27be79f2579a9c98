// The health check at "/healthz": a load balancer or supervisor asks it
// whether this instance takes requests. It answers 503 once a stop has
// begun, to the connections still open while the service drains.
#include "routes/routes.hpp"

namespace routes {

namespace {
constexpr const char* kTaking = "ok";
constexpr const char* kDraining = "stopping";
}  // namespace

platform::http::Response Healthz(const platform::http::Request&, bool draining) {
  platform::http::Response res;
  res.status = draining ? 503 : 200;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = draining ? kDraining : kTaking;
  return res;
}

}  // namespace routes
