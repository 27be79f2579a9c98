// The health checks. "/healthz" is liveness: the process serves; a
// supervisor restarts it when this goes unanswered. "/readyz" is
// readiness: what this instance needs (its databases, and in queue mode the
// queue's tables) works, so a load balancer may send it traffic. Both
// answer 503 once a stop has begun, to the connections still open while
// the service drains.
#include "platform/console/console.hpp"
#include "routes/routes.hpp"

namespace routes {

namespace {
constexpr const char* kTaking = "ok";
constexpr const char* kDraining = "stopping";

platform::http::Response Text(unsigned status, std::string body) {
  platform::http::Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}
}  // namespace

platform::http::Response Healthz(const platform::http::Request&, bool draining) {
  return draining ? Text(503, kDraining) : Text(200, kTaking);
}

platform::http::Response Readyz(const platform::Readiness* readiness, bool draining) {
  if (draining) return Text(503, kDraining);
  const std::vector<std::string> failing = readiness ? readiness->Failing() : std::vector<std::string>{};
  if (failing.empty()) return Text(200, kTaking);
  // One line each, as the console would print it: an error text quoting a
  // peer cannot add lines of its own.
  std::string body;
  for (const std::string& line : failing) {
    std::string text = platform::console::Text(line);
    platform::console::EscapeControls(text);
    body += text + "\n";
  }
  return Text(503, std::move(body));
}

}  // namespace routes
