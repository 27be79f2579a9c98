// libFuzzer target over the webhook's decoding path (every body shape).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webhook_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::RunWebhookPath(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
