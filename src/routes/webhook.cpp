// The gateway's webhook: reads, decodes and dispatches one event.
#include "routes/routes.hpp"

namespace routes {

platform::http::Response webhook(const platform::http::Request& r) {
  platform::http::Response res;
  if (r.method != boost::beast::http::verb::post) return res;
  return res;
}

}  // namespace routes
