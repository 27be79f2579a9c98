// The alerts' counters in /metrics: events received, dropped by type,
// deduplicated and lost, and alerts sent, failed, muted and suppressed.
// Thread-safe; no I/O.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <map>
#include <string>
#include <string_view>

namespace alerts {

class AlertMetrics {
 public:
  explicit AlertMetrics(prometheus::Registry& registry);

  void Received() { received_.Increment(); }
  // A type outside ALERT_TYPES: labelled by the type when it is one the
  // tracking server sends, else "other" (a label per unknown text would let
  // a sender grow the metrics without bound).
  void Dropped(std::string_view type);
  void Deduplicated() { deduplicated_.Increment(); }
  void Lost() { lost_.Increment(); }
  void Sent() { sent_.Increment(); }
  void Failed() { failed_.Increment(); }
  void Muted() { muted_.Increment(); }
  void Suppressed() { suppressed_.Increment(); }

 private:
  prometheus::Family<prometheus::Counter>& dropped_family_;
  std::map<std::string, prometheus::Counter*, std::less<>> dropped_;
  prometheus::Counter& received_;
  prometheus::Counter& deduplicated_;
  prometheus::Counter& lost_;
  prometheus::Counter& sent_;
  prometheus::Counter& failed_;
  prometheus::Counter& muted_;
  prometheus::Counter& suppressed_;
};

}  // namespace alerts
