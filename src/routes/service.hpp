// What the handlers work with: the record main builds once from the
// settings (the stores with the threads that run their blocking calls, the
// gateway client, the templates, the redelivery guard, the metrics, the
// readiness checks and the settings the handlers read) and hands to every
// route. Tests build it with stand-ins. The record holds references: main
// owns the parts and outlives the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "conn/querys.hpp"
#include "conn/queue.hpp"
#include "functions/functions.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/readiness.hpp"
#include "platform/text_template.hpp"
#include "routes/bot/redelivery.hpp"
#include "routes/gateway/webpost.hpp"
#include "routes/metrics.hpp"
#include "settings/settings.hpp"

namespace routes {

struct Service {
  const settings::Settings& settings;            // webhook authentication, map site, port
  const functions::Tracking& tracking;           // the tracking store (read-only)
  platform::BlockingPool& tracking_calls;        // runs the tracking store's lookups
  const conn::ContactBook& contacts;             // the contacts database's upsert
  // Runs the contacts database's calls: the contact book's and the
  // redelivery guard's.
  platform::BlockingPool& contacts_calls;
  Messenger& gateway;                            // texts, avatars, contact list
  const platform::text_template::Set& templates;  // the pages
  RedeliveryGuard& redelivery;                   // each chat message runs once
  std::function<boost::asio::awaitable<void>()> pause;  // between dialogue replies
  Metrics& metrics;                              // counted as events come and messages run
  // DELIVERY=queue: where the webhook stores chat messages (its calls run
  // on contacts_calls), and the wake-up of a resting worker once one is
  // stored. Null in direct mode, where the webhook runs them itself.
  const conn::MessageQueue* queue = nullptr;
  std::function<void()> queued{};
  // What /readyz answers from: the background checks of the databases (and
  // in queue mode of the queue's tables). Null: always ready.
  const platform::Readiness* readiness = nullptr;
};

}  // namespace routes
