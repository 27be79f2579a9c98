// The cost of reading a form-encoded webhook body, the gateway's current
// shape: the envelope of a read receipt, every quote and colon escaped.
// Unescape/* compare the webhook's unescaping (QueryUnescape) with the
// byte-by-byte loop it replaced and with Boost.URL's decoding, on the same
// text; EnvelopeText is the whole step the webhook takes (finding the field,
// unescaping it). items_per_second is bodies per second on one core.
#include <benchmark/benchmark.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <string>
#include <string_view>

#include "routes/events/body.hpp"
#include "routes/events/formbody.hpp"

namespace {

// As bench/webhook.lua posts it.
const std::string kField =
    "%7B%22event%22%3A%7B%22Chat%22%3A%225215512345678%40s.whatsapp.net%22%2C"
    "%22Sender%22%3A%225215512345678%40s.whatsapp.net%22%2C%22IsFromMe%22%3Afalse%2C%22IsGroup%22%3Afalse"
    "%2C%22BroadcastListOwner%22%3A%22%22%2C%22MessageIDs%22%3A%5B%223EB0C767D71D8E8B2B7F4A%22%5D%2C%22Ti"
    "mestamp%22%3A%222024-03-01T10%3A00%3A05-06%3A00%22%2C%22Type%22%3A%22read%22%7D%2C%22type%22%3A%22Re"
    "adReceipt%22%7D";
const std::string kBody = "instanceName=Bench&jsonData=" + kField + "&userID=1";
// A chat message's text with spaces as '+': long runs between pluses.
const std::string kPlainField = [] {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "ESTATUS+357+unidad+norte+ruta+";
  return text;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The loop QueryUnescape replaced (errors left out: the inputs have none).
std::string ByteByByte(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    }
  }
  return out;
}

// Boost.URL: validates, then decodes ('+' as a space) into a string.
std::string BoostUrl(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  auto view = boost::urls::make_pct_string_view(text);
  if (!view) return {};
  std::string out;
  out.reserve(view->decoded_size());
  view->decode(options, boost::urls::string_token::append_to(out));
  return out;
}

template <std::string (*Unescape)(std::string_view)>
void Run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(Unescape(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

std::string WordWide(std::string_view text) { return routes::QueryUnescape(text).first; }

void Unescape_WordWide(benchmark::State& s) { Run<WordWide>(s, kField); }
void Unescape_ByteByByte(benchmark::State& s) { Run<ByteByByte>(s, kField); }
void Unescape_BoostUrl(benchmark::State& s) { Run<BoostUrl>(s, kField); }
void UnescapePlain_WordWide(benchmark::State& s) { Run<WordWide>(s, kPlainField); }
void UnescapePlain_ByteByByte(benchmark::State& s) { Run<ByteByByte>(s, kPlainField); }
void UnescapePlain_BoostUrl(benchmark::State& s) { Run<BoostUrl>(s, kPlainField); }

void EnvelopeText(benchmark::State& state) {
  std::string unescaped;
  for (auto _ : state) {
    benchmark::DoNotOptimize(routes::EnvelopeText(kBody, "application/x-www-form-urlencoded", unescaped));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Unescape_WordWide);
BENCHMARK(Unescape_ByteByByte);
BENCHMARK(Unescape_BoostUrl);
BENCHMARK(UnescapePlain_WordWide);
BENCHMARK(UnescapePlain_ByteByByte);
BENCHMARK(UnescapePlain_BoostUrl);
BENCHMARK(EnvelopeText);

}  // namespace
