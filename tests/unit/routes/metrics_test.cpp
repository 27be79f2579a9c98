// The metrics module on its own: the queue's gauges, and which abandoned
// messages count as transport failures. The counters' movement with real
// events is covered by the process test of GET /metrics.
#include "routes/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "routes/gateway/webpost.hpp"

namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST(Metrics, QueueGaugesOnlyInQueueMode) {
  routes::Metrics queued(true);
  queued.SetQueueDepth({.ready = 5, .oldest = 90500ms});
  const std::string text = queued.Text();
  EXPECT_TRUE(Has(text, "# TYPE velomar_queue_ready_messages gauge")) << text;
  EXPECT_TRUE(Has(text, "velomar_queue_ready_messages 5")) << text;
  EXPECT_TRUE(Has(text, "velomar_queue_oldest_ready_age_seconds 90.5")) << text;

  routes::Metrics direct;
  direct.SetQueueDepth({.ready = 5, .oldest = 90500ms});
  EXPECT_EQ(direct.Text().find("velomar_queue_"), std::string::npos) << direct.Text();
}

TEST(Metrics, OnlyTransportFailuresCountAsSuch) {
  routes::Metrics metrics;
  metrics.Abandoned(std::make_exception_ptr(routes::TransportFailure("POST http://gw/chat/send/text: refused")));
  metrics.Abandoned(std::make_exception_ptr(std::runtime_error("something else")));
  metrics.Abandoned(nullptr);
  EXPECT_TRUE(Has(metrics.Text(), "velomar_gateway_transport_failures_total 1")) << metrics.Text();
}

TEST(Metrics, ADialogueCountsWhileItRuns) {
  routes::Metrics metrics;
  {
    const auto one = metrics.StepsRunning();
    const auto two = metrics.StepsRunning();
    EXPECT_TRUE(Has(metrics.Text(), "velomar_dialogues_in_progress 2")) << metrics.Text();
  }
  EXPECT_TRUE(Has(metrics.Text(), "velomar_dialogues_in_progress 0")) << metrics.Text();
}

}  // namespace
