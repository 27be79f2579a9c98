// The metrics at "/metrics", for a Prometheus server's scrapes: the
// counters and gauges as they stand, in the text exposition format.
#include "routes/metrics.hpp"
#include "routes/routes.hpp"

namespace routes {

namespace {
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
}  // namespace

platform::http::Response MetricsPage(const Metrics& m, const platform::http::Request&) {
  platform::http::Response res;
  res.headers.emplace_back("Content-Type", kTextFormat);
  res.body = m.Text();
  return res;
}

}  // namespace routes
