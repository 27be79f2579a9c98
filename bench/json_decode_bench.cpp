// Decoding cost of the gateway's events: a typical chat message (envelope
// and MessageInfo) and a read receipt (envelope and Receipt), one thread.
// items_per_second is events per second on one core.
#include <benchmark/benchmark.h>

#include <cctype>
#include <string>

#include "platform/json/decode.hpp"
#include "routes/events/envelope.hpp"
#include "routes/events/events.hpp"
#include "routes/events/messageinfo.hpp"
#include "routes/events/receipt.hpp"

namespace {

// About 1.5 KB, laid out as the gateway sends a text message.
const std::string kMessageEnvelope = R"({"type":"Message","state":"","event":{"Info":{)"
    R"("Chat":"5215512345678@s.whatsapp.net","Sender":"5215512345678@s.whatsapp.net","IsFromMe":false,)"
    R"("IsGroup":false,"BroadcastListOwner":"","ID":"3EB0C767D71D8E8B2B7F4A","Type":"text",)"
    R"("PushName":"Pedro Gonz\u00e1lez","Timestamp":"2024-03-01T10:00:00-06:00","Category":"",)"
    R"("Multicast":false,"MediaType":"","VerifiedName":null,"Edit":"","MsgBotInfo":{"EditType":"",)"
    R"("EditTargetID":"","EditSenderTimestampMS":"0001-01-01T00:00:00Z"},"MsgMetaInfo":{"TargetID":"",)"
    R"("TargetSender":"","DeprecatedLIDSession":null,"ThreadMessageID":"","ThreadMessageSenderJID":""},)"
    R"("DeviceSentMeta":{"DestinationJID":"5215512345678@s.whatsapp.net","Phash":"2:kLt2V4dmA0Jc"}},)"
    R"("Message":{"conversation":"ESTATUS 357","messageContextInfo":{"deviceListMetadata":{)"
    R"("senderKeyHash":"XWr4HbVnIrDPZg==","senderTimestamp":1709300000,"recipientKeyHash":"p9mUJp3r6pvV1Q==",)"
    R"("recipientTimestamp":1709299000},"deviceListMetadataVersion":2,"messageSecret":)"
    R"("Ck7hJ6oQ8qnmpGbXnFEpXNJhyYcF0zw3qgBRP5cUGxY="}},"IsEphemeral":false,"IsViewOnce":false,)"
    R"("IsViewOnceV2":false,"IsViewOnceV2Extension":false,"IsDocumentWithCaption":false,)"
    R"("IsLottieSticker":false,"IsEdit":false,"SourceWebMsg":null,"UnavailableRequestID":"",)"
    R"("RetryCount":0,"NewsletterMeta":null,"RawMessage":{"conversation":"ESTATUS 357",)"
    R"("messageContextInfo":{"deviceListMetadata":{"senderKeyHash":"XWr4HbVnIrDPZg==",)"
    R"("senderTimestamp":1709300000,"recipientKeyHash":"p9mUJp3r6pvV1Q==","recipientTimestamp":1709299000},)"
    R"("deviceListMetadataVersion":2,"messageSecret":"Ck7hJ6oQ8qnmpGbXnFEpXNJhyYcF0zw3qgBRP5cUGxY="}}},)"
    R"("extra":{"instance":"velomar-01","received":"2024-03-01T10:00:00.123456789-06:00"}})";

// Unlike the chat message, whose sender fields sit in an Info object, the receipt has its fields
// directly in event.
const std::string kReceiptEnvelope = R"({"type":"ReadReceipt","state":"","event":{)"
    R"("Chat":"5215512345678@s.whatsapp.net","Sender":"5215512345678@s.whatsapp.net","IsFromMe":false,)"
    R"("IsGroup":false,"BroadcastListOwner":"","MessageIDs":["3EB0C767D71D8E8B2B7F4A"],)"
    R"("Timestamp":"2024-03-01T10:00:05-06:00","Type":"read","MessageSender":""}})";

// Decodes in two passes: the first reads the envelope and leaves the event as text in
// e.Event.text, the second turns that text into the message's info. The time per item covers both.
void BM_MessageEvent(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop so that each iteration starts from a fresh object and nothing
    // decoded earlier carries over; its construction and destruction are therefore timed too.
    routes::dt e;
    // DoNotOptimize keeps the result from being discarded as unused, but doesn't examine it.
    // Whoever edits the sample must keep it decodable, as a failed decode would still count as an
    // item.
    benchmark::DoNotOptimize(platform::json::DecodeJson(kMessageEnvelope, e));
    auto decoded = routes::UnmarshalMessageInfo(e.Event.text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the envelope's bytes once per iteration, although the event part is read again in the
  // second pass.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageEnvelope.size()));
  state.SetLabel(std::to_string(kMessageEnvelope.size()) + " bytes");
}
BENCHMARK(BM_MessageEvent);

// Same two passes as for a message, with the receipt's own decoder in the second. Only items are
// reported here, without bytes or a label.
void BM_ReadReceiptEvent(benchmark::State& state) {
  for (auto _ : state) {
    routes::dt e;
    benchmark::DoNotOptimize(platform::json::DecodeJson(kReceiptEnvelope, e));
    auto decoded = routes::UnmarshalReceipt(e.Event.text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadReceiptEvent);

// The same message as it arrives from a current gateway: a form of three
// fields, the envelope's found and unescaped first.
void BM_MessageBody(benchmark::State& state) {
  std::string body = "instanceName=Flota+Norte&jsonData=";
  for (const unsigned char c : kMessageEnvelope) {
    static const char* kHex = "0123456789ABCDEF";
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      body += static_cast<char>(c);
    } else if (c == ' ') {
      body += '+';
    } else {
      body += '%';
      body += kHex[c >> 4];
      body += kHex[c & 15];
    }
  }
  body += "&userID=1";
  for (auto _ : state) {
    auto decoded = routes::DecodeEvent(body, "application/x-www-form-urlencoded");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageBody);

// A read receipt as bench/run's intake posts it (bench/webhook.lua), decoded
// as on an event loop, whose parsers are kept between events.
void BM_ReadReceiptBody(benchmark::State& state) {
  platform::json::KeepParsersOnThisThread();
  const std::string body =
      "instanceName=Bench&jsonData=%7B%22event%22%3A%7B%22Chat%22%3A%225215512345678%40s.whatsapp.net%22%2C"
      "%22Sender%22%3A%225215512345678%40s.whatsapp.net%22%2C%22IsFromMe%22%3Afalse%2C%22IsGroup%22%3Afalse"
      "%2C%22BroadcastListOwner%22%3A%22%22%2C%22MessageIDs%22%3A%5B%223EB0C767D71D8E8B2B7F4A%22%5D%2C%22Ti"
      "mestamp%22%3A%222024-03-01T10%3A00%3A05-06%3A00%22%2C%22Type%22%3A%22read%22%7D%2C%22type%22%3A%22Re"
      "adReceipt%22%7D&userID=1";
  for (auto _ : state) {
    auto decoded = routes::DecodeEvent(body, "application/x-www-form-urlencoded");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadReceiptBody);

}  // namespace
