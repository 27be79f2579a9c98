// The running service: every part, built once from the settings by
// BuildService in a fixed order and owned here, and handed by reference to
// every route. Tests that need the real wiring build it the same way; tests
// of one part build that part alone, with stand-ins (see MessageSteps).
#pragma once

#include <memory>

#include "alerts/alerts.hpp"
#include "conn/querys.hpp"
#include "delivery/delivery.hpp"
#include "engine/service.hpp"
#include "functions/functions.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/mysql/database.hpp"
#include "platform/readiness.hpp"
#include "platform/text_template.hpp"
#include "routes/bot/pipeline.hpp"
#include "routes/gateway/webpost.hpp"
#include "routes/metrics.hpp"
#include "settings/settings.hpp"

namespace routes {

class Service {
 public:
  // The parts in the order they are built (and the reverse of their end).
  // The databases come first; then what uses them.
  Service(const ::settings::Settings& config, platform::mysql::DB tracking_db, platform::mysql::DB contacts_db,
          platform::text_template::Set page_templates);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const ::settings::Settings settings;            // webhook authentication, map site, port
  Metrics metrics;                                // counted as events come and messages run
  const platform::mysql::Database tracking_db;    // the tracking database and its threads
  const platform::mysql::Database contacts_db;    // the contacts database and its threads
  const functions::Tracking tracking;             // the tracking store (read-only)
  const conn::ContactBook contacts;               // the contacts database's upsert
  platform::BlockingPool file_writes;             // the threads that write downloaded pictures
  Gateway gateway;                                // texts, avatars, contact list
  // ON and OFF sent to the tracking server, when the settings turn it on.
  const std::unique_ptr<const engine::Service> engine;
  // The tracking server's events and their alerts; none unless
  // TRACKING_EVENTS_SECRET is set.
  const std::unique_ptr<::alerts::Alerts> alerts;
  const platform::text_template::Set templates;   // the pages
  const MessageSteps steps;                       // what a chat message runs
  delivery::Delivery delivery;                    // how chat messages run: once, directly or queued
  // What /readyz answers from: the databases (and in queue mode the
  // queue's tables) checked in the background, on connections of its own.
  platform::Readiness readiness;
};

// Builds the service from the settings, in the start order operators know:
// the line saying ON and OFF are acknowledged only (engine commands off),
// the tracking database's start step, the contacts database's, the page
// templates, then the delivery (its tables; in queue mode its workers),
// the engine commands' tables (when on), and the readiness checks. Fails only on the templates (start-up stops); a database out of reach is
// printed and connected to when it is back.
platform::Result<std::unique_ptr<Service>> BuildService(const settings::Settings& config);

}  // namespace routes
