// The web front: the page templates, the router with its routes, and the
// server loop on the configured port (8081 unless set). The handlers get the
// service (routes/service.hpp), through Routes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/http/server.hpp"
#include "platform/readiness.hpp"
#include "platform/http/router.hpp"
#include "platform/text_template.hpp"

namespace routes {

struct Service;
class Metrics;

// Template start step: loads every file matching "www/*". The error names
// the file that could not be read or parsed.
std::pair<platform::text_template::Set, platform::Error> LoadTemplates();

// How serving ended.
struct ServeEnd {
  // The drain limit cut off work that still runs on threads of its own:
  // the service's parts must then outlive the process's end.
  bool work_left = false;
  // The listener could not be opened or failed (its line is on standard
  // error): the process ends with a failure status.
  bool failed = false;
};

// Serves HTTP on the configured port until SIGTERM or SIGINT (or a failing
// listener) and the drain that follows; returns after printing one line.
// worker_start runs on each event-loop thread before it serves (see
// platform::http::ListenAndServe).
ServeEnd StartSrv(Service& s, std::function<void()> worker_start = {});
ServeEnd server(Service& s, std::function<void()> worker_start = {});

// The request handlers.
platform::http::Response index(const Service& s, const platform::http::Request& r);
// Authenticates, decodes and hands over (see handlers/webhook.hpp).
platform::http::Response webhook(Service& s, const platform::http::Request& r);
// Liveness: 200 "ok" while the process serves, 503 "stopping" while it
// drains. Answered at once, whatever else is going on.
platform::http::Response Healthz(const platform::http::Request& r, bool draining);
// Readiness: 200 "ok" when every check of the readiness record passed its
// last run, else 503 with one line per failing check (503 "stopping" while
// the service drains). Never waits for a check.
platform::http::Response Readyz(const platform::Readiness* readiness, bool draining);
// The metrics in the Prometheus text format, for a client on a loopback
// address or one bearing the token (when set); 403 for any other.
platform::http::Response MetricsPage(const Metrics& m, const platform::http::Request& r,
                                     const std::string& token);

// The routes of the web front, in their order, bound to the service's parts;
// the health checks read the flag that the server sets when a stop begins.
platform::http::Router Routes(Service& s, std::shared_ptr<const std::atomic<bool>> draining);

}  // namespace routes
