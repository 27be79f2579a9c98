// The web front: the page templates, the router with its routes, and the
// server loop on the configured port (8081 unless set).
#pragma once

#include <atomic>
#include <memory>

#include "platform/http_server.hpp"
#include "platform/router.hpp"
#include "platform/text_template.hpp"

namespace routes {

// The process-wide template set, built once by Start and only read after.
extern platform::text_template::Set tpl;

// Template start step: loads every file matching "www/*" into tpl. On
// failure writes the error to standard error and ends the process with
// status 2.
void Start();

// Serves HTTP on the configured port until SIGTERM or SIGINT (or a failing
// listener) and the drain that follows; returns after printing one line.
// When the drain limit cut off work still running, ends the process there,
// with status 0, rather than return to static destructors that work uses.
void StartSrv();
void server();

// The request handlers.
platform::http::Response index(const platform::http::Request& r);
platform::http::Response webhook(const platform::http::Request& r);
// 200 "ok", or 503 while the service drains.
platform::http::Response healthz(const platform::http::Request& r, bool draining);

// The routes of the web front, in their order; the health check reads the
// flag that the server sets when a stop begins.
platform::http::Router Routes(std::shared_ptr<const std::atomic<bool>> draining);

}  // namespace routes
