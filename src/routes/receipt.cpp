// Decoding of the "ReadReceipt" event.
#include "routes/receipt.hpp"

namespace routes {

std::pair<Receipt, platform::Error> UnmarshalReceipt(std::string_view data) {
  Receipt r;
  platform::Error err = platform::json::DecodeJson(data, r);
  return {std::move(r), std::move(err)};
}

}  // namespace routes
