// The metrics' names, helps and labels, and their text.
#include "routes/metrics.hpp"

#include <prometheus/text_serializer.h>

#include <concepts>
#include <string_view>

#include "routes/gateway/webpost.hpp"

namespace routes {
namespace {

// Registers the metrics once, in the constructor, and keeps references and pointers to them, so
// that counting an event needs no lookup by name. The registry owns what they point to and is
// declared before them, because the initialisers that follow register in it. Text serializes
// whatever the registry holds at that moment, including metrics added through Registry().
constexpr const char* kOtherType = "other";

// The label of each alternative of Event, in its order.
template <class... Kinds>
std::array<std::string, sizeof...(Kinds)> TypeLabels(std::variant<Kinds...>*) {
  // The pointer carries only a type and is never dereferenced, so null will do and no event has to
  // be built.
  auto label = []<class Kind>(Kind*) -> std::string {
    if constexpr (TypedEvent<Kind>) {
      return std::string(Kind::kType);
    } else {
      return kOtherType;
    }
  };
  // The expansion keeps the order of the variant's alternatives, so label i belongs to the event
  // whose index() is i.
  return {label(static_cast<Kinds*>(nullptr))...};
}

prometheus::Counter& Counter(prometheus::Registry& registry, const char* name, const char* help) {
  // Adding with no labels creates the family's single series at once, so it is exposed as 0 before
  // anything is counted.
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Gauge& Gauge(prometheus::Registry& registry, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

Metrics::Metrics(bool queue_mode)
    : registry_(std::make_shared<prometheus::Registry>()),
      answered_(Counter(*registry_, "velomar_messages_answered_total",
                        "Chat messages whose steps ran to their end")),
      repeats_(Counter(*registry_, "velomar_repeats_dropped_total",
                       "Deliveries of a chat message already taken on, answered without running it")),
      transport_failures_(Counter(*registry_, "velomar_gateway_transport_failures_total",
                                  "Chat messages abandoned because a gateway request got no reply")),
      in_progress_(Gauge(*registry_, "velomar_dialogues_in_progress", "Chat messages whose steps are running")) {
  auto& events = prometheus::BuildCounter()
                     .Name("velomar_events_received_total")
                     .Help("Webhook events decoded, by type (other: a type the service does not handle)")
                     .Register(*registry_);
  const auto labels = TypeLabels(static_cast<Event*>(nullptr));
  // Every series exists from the start, and EventReceived can index the array without a check.
  // Alternatives with the same label share one counter, since Add returns the existing series for
  // equal labels.
  for (std::size_t i = 0; i < labels.size(); ++i) events_[i] = &events.Add({{"type", labels[i]}});
  if (queue_mode) {
    queue_ready_ = &Gauge(*registry_, "velomar_queue_ready_messages",
                          "Queued chat messages waiting for a worker (counted up to 100000)");
    queue_oldest_ = &Gauge(*registry_, "velomar_queue_oldest_ready_age_seconds",
                           "Time since the oldest of the waiting chat messages arrived");
  }
}

void Metrics::EventReceived(const Event& event) { event_counts_.Add(event.index()); }

void Metrics::Abandoned(std::exception_ptr why) {
  // Rethrowing a null exception_ptr is undefined, so it is turned away first.
  if (!why) return;
  try {
    // An exception_ptr does not show its type; throwing it again lets the handlers sort it, and
    // the catch-all keeps other kinds from leaving this function.
    std::rethrow_exception(why);
  } catch (const TransportFailure&) {
    transport_failures_.Increment();
  } catch (...) {
  }
}

void Metrics::SetQueueDepth(const delivery::QueueDepth& depth) {
  // The constructor sets both queue gauges or neither, so testing one covers the other.
  if (queue_ready_ == nullptr) return;
  queue_ready_->Set(static_cast<double>(depth.ready));
  // Converted to seconds with their fraction: 1500 ms is shown as 1.5.
  queue_oldest_->Set(std::chrono::duration<double>(depth.oldest).count());
}

std::string Metrics::Text() const {
  {
    const std::lock_guard lock(events_shown_mutex_);
    const auto totals = event_counts_.Totals();
    for (std::size_t i = 0; i < kEventKinds; ++i) {
      events_[i]->Increment(static_cast<double>(totals[i] - events_shown_[i]));
      events_shown_[i] = totals[i];
    }
  }
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace routes
