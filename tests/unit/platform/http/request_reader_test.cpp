// Request reading without a socket: what each run of bytes reads as, whole
// or in pieces of any size, and the fuzz target's seeds replayed.
#include "platform/http/request_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../../../fuzz/request_path.hpp"
#include "support/paths.hpp"

namespace {

namespace http = platform::http;
using Step = http::RequestReader::Step;

// What the bytes read as, fed in pieces of `piece` bytes: "head" where a
// head passed (one that is misframed does not), each request as "METHOD
// path body", and the refusal status last; "more" when the bytes ended
// within a request.
std::string Outcomes(const std::string& bytes, std::size_t piece) {
  // The loop plays the part of a connection: it asks the reader for its next step, supplies bytes
  // only when told kMore, and otherwise records the step. Bytes of a following request stay in the
  // buffer across requests.
  const http::Limits limits;
  http::RequestReader reader(limits);
  boost::beast::flat_buffer buffer;
  std::string_view input = bytes;
  std::string out;
  reader.Start();
  for (;;) {
    switch (reader.Parse(buffer)) {
      case Step::kMore: {
        // Input that ends between requests adds nothing. A request already begun, or bytes still
        // unparsed in the buffer, means it was cut short.
        if (input.empty()) return out + (reader.Begun() || buffer.size() ? "more" : "");
        const std::size_t n = std::min(piece, input.size());
        // prepare only reserves room for n bytes; they become readable with the commit, so the
        // copy has to come between the two.
        std::memcpy(buffer.prepare(n).data(), input.data(), n);
        buffer.commit(n);
        input.remove_prefix(n);
        break;
      }
      case Step::kHead:
        // No body byte may be counted yet, even when the same piece brought the body along with
        // the head.
        EXPECT_EQ(reader.BodyBytes(), 0u);
        out += "head|";
        break;
      case Step::kDone: {
        const http::Request r = reader.Take();
        out += r.method_text + " " + r.path + " " + r.body + "|";
        // The finished request is taken out first, then the reader is started again for the next
        // one, which may already be in the buffer.
        reader.Start();
        break;
      }
      case Step::kFailed:
        // A refusal ends the run, so a good request behind a refused one leaves no trace in the
        // outcome.
        return out + std::to_string(http::RefusalStatus(reader.Error()));
    }
  }
}

TEST(RequestReader, ReadsAndRefusesTheSameInAnyPieces) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The limits are tried from both sides: a field value of 65533 bytes passes and one of 65534
  // gives 431. A Content-Length of 33554433, one byte over 32 MiB, is refused before the head
  // passes. Chunks reveal their size later: 1100000 in hex is 17 MiB, so the second chunk's size
  // line brings the total to 34 MiB and the 413 follows "head|".
  const struct {
    const char* name;
    std::string bytes;
    std::string outcomes;
  } cases[] = {
      {"pipelined", get + "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz" + chunked + "2;e=1\r\nab\r\n0\r\nT: 1\r\n\r\n",
       "head|GET /a |head|POST /b xyz|head|POST /c ab|"},
      {"cut within a body", "POST /b HTTP/1.1\r\nContent-Length: 9\r\n\r\nxyz", "head|more"},
      {"field of 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(65534, 'v') + "\r\n\r\n", "431"},
      {"field just fits", "GET / HTTP/1.1\r\nX: " + std::string(65533, 'v') + "\r\n\r\n" + get,
       "head|GET / |head|GET /a |"},
      {"trailer field of 64 KiB", chunked + "0\r\nT: " + std::string(65534, 'v') + "\r\n\r\n", "head|431"},
      {"trailer section over the buffer", chunked + "0\r\n" + std::string(1200u << 10, 't'), "head|431"},
      {"chunk line over the buffer", chunked + "1;" + std::string(1200u << 10, 'e'), "head|431"},
      {"head over 1 MiB", "GET / HTTP/1.1\r\nX: " + std::string(1u << 20, 'v'), "431"},
      {"chunked, identity", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + get, "400"},
      {"transfer encoding beside Content-Length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", "400"},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip;q=1, br\r\n\r\n", "501"},
      {"bad chunk size", chunked + "zz\r\nab\r\n0\r\n\r\n", "head|400"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", "413"},
      {"chunks over the limit", chunked + "1100000\r\n" + std::string(17u << 20, 'x') + "\r\n1100000\r\n", "head|413"},
  };
  for (const auto& c : cases) {
    // The first size exceeds each input, which then arrives in one go. The sizes 4093 and 7 put
    // the cuts at shifting places, and 1 cuts between each pair of bytes.
    for (const std::size_t piece : {std::size_t(1) << 30, std::size_t(4093), std::size_t(7), std::size_t(1)}) {
      if (piece == 1 && c.bytes.size() > 200000) continue;  // the same, a byte at a time, only slower
      EXPECT_EQ(Outcomes(c.bytes, piece), c.outcomes) << c.name << ", in pieces of " << piece;
    }
  }
}

TEST(RequestCorpus, EverySeedRuns) {
  const auto dir = support::SourceDir() / "fuzz" / "corpus" / "request";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_GT(fuzz::RunRequestPath(bytes.str()), 0u);
    ++files;
  }
  // Without the count, an empty directory would pass with nothing run. A missing one already
  // throws from the iterator.
  EXPECT_GT(files, 0) << "no seeds in " << dir;
}

}  // namespace
