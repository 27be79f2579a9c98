// What the handlers work with: the record main builds once from the
// settings (the stores, the gateway client, the templates, the redelivery
// guard, the metrics and the settings the handlers read) and hands to every route. Tests
// build it with stand-ins. The record holds references: main owns the parts
// and outlives the server.
#pragma once

#include <functional>

#include "conn/querys.hpp"
#include "functions/functions.hpp"
#include "platform/text_template.hpp"
#include "routes/bot/redelivery.hpp"
#include "routes/gateway/webpost.hpp"
#include "routes/metrics.hpp"
#include "settings/settings.hpp"

namespace routes {

struct Service {
  const settings::Settings& settings;            // webhook authentication, map site, port
  const functions::Tracking& tracking;           // the tracking store (read-only)
  const conn::ContactBook& contacts;             // the contacts database's upsert
  Messenger& gateway;                            // texts, avatars, contact list
  const platform::text_template::Set& templates;  // the pages
  RedeliveryGuard& redelivery;                   // each chat message runs once
  std::function<void()> pause;                   // between dialogue replies
  Metrics& metrics;                              // counted as events come and messages run
};

}  // namespace routes
