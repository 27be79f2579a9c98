// The service's counters and gauges for GET /metrics, in the Prometheus
// text format: events received by type, chat messages answered, repeats
// dropped, gateway transport failures, messages whose steps run, and in queue
// mode the ready queue's depth and the age of its oldest message. Built once
// in main and handed to the handlers through routes::Service; every call is
// thread-safe and does no I/O, so the event loops may make it.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "delivery/queue_store.hpp"
#include "platform/thread_counts.hpp"
#include "routes/events/events.hpp"

namespace routes {

class Metrics {
 public:
  // The queue's gauges are exposed only when the service runs the queue.
  explicit Metrics(bool queue_mode = false);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // An event decoded by the webhook; the label is its type, or "other" for
  // types the service does not handle (a label per unknown type would let
  // any sender grow the metrics without bound).
  void EventReceived(const Event& event);
  // A chat message's steps ran to their end.
  void MessageAnswered() { answered_.Increment(); }
  // A delivery answered as a repeat, nothing run.
  void RepeatDropped() { repeats_.Increment(); }
  // A chat message's steps were abandoned by this exception: counted when
  // it is a gateway transport failure.
  void Abandoned(std::exception_ptr why);

  // Counts a run of a message's steps in progress for as long as it lives.
  class Running {
   public:
    explicit Running(prometheus::Gauge& gauge) : gauge_(&gauge) { gauge_->Increment(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { gauge_->Decrement(); }

   private:
    prometheus::Gauge* gauge_;
  };
  [[nodiscard]] Running StepsRunning() { return Running(in_progress_); }

  // The queue's last measured depth (refreshed off the event loops, see
  // delivery::QueueStore::Depth); ignored unless in queue mode.
  void SetQueueDepth(const delivery::QueueDepth& depth);

  // Where a part registers metrics of its own (the alerts', the engine
  // commands'), shown with these.
  prometheus::Registry& Registry() { return *registry_; }

  // Every metric in the text exposition format (version 0.0.4).
  std::string Text() const;

 private:
  static constexpr std::size_t kEventKinds = std::variant_size_v<Event>;

  std::shared_ptr<prometheus::Registry> registry_;
  // By the event's alternative in Event: counted by the event loops in
  // slots of their own, added to the counters when the metrics are read.
  std::array<prometheus::Counter*, kEventKinds> events_{};
  platform::ThreadCounts<kEventKinds> event_counts_;
  mutable std::mutex events_shown_mutex_;
  mutable std::array<std::uint64_t, kEventKinds> events_shown_{};
  prometheus::Counter& answered_;
  prometheus::Counter& repeats_;
  prometheus::Counter& transport_failures_;
  prometheus::Gauge& in_progress_;
  prometheus::Gauge* queue_ready_ = nullptr;
  prometheus::Gauge* queue_oldest_ = nullptr;
};

}  // namespace routes
