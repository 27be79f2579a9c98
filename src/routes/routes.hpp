// The web front: the page templates, the router with its routes, and the
// server loop on the configured port (8081 unless set).
#pragma once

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

// Serves HTTP on the configured port until the listener fails; returns after printing
// the listener's error.
void StartSrv();
void server();

// The request handlers.
platform::http::Response index(const platform::http::Request& r);
platform::http::Response webhook(const platform::http::Request& r);
platform::http::Response healthz(const platform::http::Request& r);

// The routes of the web front, in their order.
platform::http::Router Routes();

}  // namespace routes
