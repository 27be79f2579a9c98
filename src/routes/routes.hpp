// The web front: the page templates, the router with its routes, and the
// server loop on the configured port (8081 unless set). The handlers get the
// service (routes/service.hpp), through Routes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/http/server.hpp"
#include "platform/http/router.hpp"
#include "platform/text_template.hpp"

namespace routes {

struct Service;
class Metrics;

// Template start step: loads every file matching "www/*". The error names
// the file that could not be read or parsed.
std::pair<platform::text_template::Set, platform::Error> LoadTemplates();

// Serves HTTP on the configured port until SIGTERM or SIGINT (or a failing
// listener) and the drain that follows; returns after printing one line.
// True when the drain limit cut off work that still runs on threads of its
// own: the service's parts must then outlive the process's end.
// worker_start runs on each event-loop thread before it serves (see
// platform::http::ListenAndServe).
bool StartSrv(Service& s, std::function<void()> worker_start = {});
bool server(Service& s, std::function<void()> worker_start = {});

// The request handlers.
platform::http::Response index(const Service& s, const platform::http::Request& r);
// Authenticates, decodes and hands over (see handlers/webhook.hpp).
platform::http::Response webhook(Service& s, const platform::http::Request& r);
// 200 "ok", or 503 while the service drains.
platform::http::Response Healthz(const platform::http::Request& r, bool draining);
// The metrics in the Prometheus text format.
platform::http::Response MetricsPage(const Metrics& m, const platform::http::Request& r);

// The routes of the web front, in their order, bound to the service's parts;
// the health check reads the flag that the server sets when a stop begins.
platform::http::Router Routes(Service& s, std::shared_ptr<const std::atomic<bool>> draining);

}  // namespace routes
