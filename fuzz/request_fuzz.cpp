// libFuzzer target over a connection's request reading: heads, chunked
// bodies, trailers and pipelined requests, in pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::RunRequestPath(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
