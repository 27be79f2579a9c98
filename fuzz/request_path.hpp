// What a connection does with the bytes it reads, short of the socket and
// the handler: requests read one after another from the same buffer
// (pipelining), the bytes arriving in pieces of a size the input's first
// byte picks. Shared by the fuzz target and the test that replays its corpus.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/http/request_reader.hpp"

namespace fuzz {

// Returns a sum over what was read (paths, fields, bodies, the refusal),
// so nothing is optimised away. Aborts when a limit was not kept.
inline std::size_t RunRequestPath(std::string_view input) {
  using platform::http::RequestReader;
  const platform::http::Limits limits;  // the service's own
  std::size_t piece = 1;
  if (!input.empty()) {
    piece = static_cast<unsigned char>(input[0]) * 16 + 1;  // 1 to 4,081 bytes
    input.remove_prefix(1);
  }
  RequestReader reader(limits);
  boost::beast::flat_buffer buffer;
  reader.Start();
  std::size_t produced = 1;
  for (;;) {
    switch (reader.Parse(buffer)) {
      case RequestReader::Step::kMore: {
        if (input.empty()) return produced + reader.Take().body.size();  // the peer went
        const std::size_t room = reader.BufferLimit() - buffer.size();
        if (room == 0) std::abort();  // the reader must have refused a full buffer
        const std::size_t n = std::min({piece, room, input.size()});
        std::memcpy(buffer.prepare(n).data(), input.data(), n);
        buffer.commit(n);
        input.remove_prefix(n);
        break;
      }
      case RequestReader::Step::kHead: {
        const auto& head = reader.Current();
        if (!head.body.empty()) std::abort();  // the head comes before any body
        produced += head.path.size() + head.query.size() + 1;
        for (const auto& field : head.headers) produced += field.value().size();
        break;
      }
      case RequestReader::Step::kDone: {
        const platform::http::Request request = reader.Take();
        if (request.body.size() > limits.body) std::abort();
        produced += request.body.size() + 1;
        reader.Start();
        break;
      }
      case RequestReader::Step::kFailed:
        return produced + platform::http::RefusalStatus(reader.Error());
    }
  }
}

}  // namespace fuzz
