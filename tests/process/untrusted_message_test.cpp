// Chat messages built to harm, through the real binary: texts, names,
// addresses and gateway replies that try to write console lines of their
// own; messages of the account itself and messages without a sender; a
// text of many megabytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/process_memory.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace untrusted_message_test {

namespace fs = std::filesystem;
using support::FakeGateway;
using support::GatewayAnswer;
using support::GatewayRequest;

const std::string kSender = "18095550001@s.whatsapp.net";

// A "Message" event. Every call is a new message (a message ID of its
// own): the service runs each message once.
std::string MessageEnvelope(const std::string& sender = kSender, const std::string& text = "on 5") {
  return support::MessageEventJson{.sender = sender, .text = text}.Json();
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using support::PeakResident;

//---------------------------------------------------------------------------

TEST(UntrustedMessage, OutsideTextsCannotWriteLinesOfTheirOwn) {
  support::ClearProxyEnvironment();
  const std::string token = support::DefaultSettings().at("GATEWAY_TOKEN");
  FakeGateway gateway;
  // The gateway's reply to a sent text tries a line and a screen clear.
  gateway.SetScenario([](const GatewayRequest& r) -> std::optional<GatewayAnswer> {
    if (r.path != "/chat/send/text") return std::nullopt;
    return GatewayAnswer::Json("{\"code\":200}\r\nresponse Status: 500\x1b[2J");
  });
  support::ServiceOptions options;
  options.env["GATEWAY_URL"] = gateway.URL();
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();

  const std::string forged_url = "URL:> http://127.0.0.1:1/chat/send/text?token=***";
  const std::string name = "Eve\n" + forged_url + "\r\n\x1b[31m\xc2\x9b" "2J";
  const std::string sender = "18095550001@s.whatsapp.net\n2  18095550002@s.whatsapp.net";
  ASSERT_EQ(support::PostEvent(support::MessageEventJson{.sender = sender, .text = "on 5\nEVIANDO\x07", .push_name = name}.Json()).status, 200);
  ASSERT_EQ(gateway.Sent().size(), 1u);

  const std::string out = service.Stdout();
  // Every outside value shows up escaped, on the line that prints it.
  for (const std::string& expected : std::vector<std::string>{
           "1  Eve\\n" + forged_url + "\\r\\n\\x1b[31m\\u009b2J\n",
           "2  18095550001@s.whatsapp.net\\n2  18095550002@s.whatsapp.net\n",
           "6  on 5\\nEVIANDO\\x07\n",
           "\non 5\\nEVIANDO\\x07\n",  // the yellow line
           "response Body: {\"code\":200}\\r\\nresponse Status: 500\\x1b[2J\n",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // So no line begins with what they tried to write.
  for (const std::string& line : Lines(out)) {
    EXPECT_NE(line.rfind("URL:> http://127.0.0.1:1", 0), 0u) << line;
    EXPECT_NE(line.rfind("2  18095550002", 0), 0u) << line;
    EXPECT_NE(line.rfind("EVIANDO", 0), 0u) << line;
    EXPECT_NE(line.rfind("response Status: 500", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
}

TEST(UntrustedMessage, ColoursStayTheServicesOwn) {
  support::ServiceOptions options;
  options.env = {{"TERM", "xterm"}};
  options.stdout_on_terminal = true;
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // No sender: the two coloured lines and no steps.
  support::PostEvent(R"({"type":"Message","event":{"Message":{"conversation":"hola\u001b[0m\u001b[32mok\n"}}})");
  const std::string expected =
      "\x1b[31mEvent Message -> {\"Message\":{\"conversation\":\"hola\\u001b[0m\\u001b[32mok\\n\"}}\n\x1b[0m"
      "\x1b[33mhola\\x1b[0m\\x1b[32mok\n\x1b[0m";
  EXPECT_TRUE(service.WaitForStdout(expected)) << service.Stdout();
}

//---------------------------------------------------------------------------

TEST(UntrustedMessage, OwnAndSenderlessMessagesRunNothing) {
  support::ClearProxyEnvironment();
  FakeGateway gateway;
  const auto dbs = support::SharedMariaDb().NewDatabases();
  support::Service service(support::ServiceOptions{
      .env = {{"TRACKING_DSN", dbs->TrackingDsn()},
              {"CONTACTS_DSN", dbs->ContactsDsn()},
              {"GATEWAY_URL", gateway.URL()}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();

  const std::string own = "webhook: message sent by this account; no steps run\n";
  const std::string senderless = "webhook: message without a sender address; no steps run\n";
  const struct {
    const char* name;
    std::string envelope;
    std::string line;
  } cases[] = {
      {"own message", support::MessageEventJson{.sender = kSender, .text = "on 5", .from_me = true}.Json(), own},
      {"own message to a group", support::MessageEventJson{.sender = kSender, .text = "on 5", .from_me = true, .group = true}.Json(), own},
      {"own message without a sender", support::MessageEventJson{.sender = "", .text = "on 5", .from_me = true}.Json(), own},
      {"empty sender", MessageEnvelope(""), senderless},
      {"no Info", R"({"type":"Message","event":{"Message":{"conversation":"on 5"}}})", senderless},
      {"sender of the wrong kind", R"({"type":"Message","event":{"Info":{"Sender":5},"Message":{"conversation":"on 5"}}})",
       senderless},
      {"no event", R"({"type":"Message"})", senderless},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const support::Reply reply = support::PostEvent(c.envelope);
    EXPECT_EQ(reply.status, 200) << c.name;
    const std::string all = service.Stdout();
    const std::string printed = all.substr(seen);
    seen = all.size();
    EXPECT_TRUE(printed.ends_with(c.line)) << c.name << ": " << printed;
    EXPECT_EQ(printed.find("URL:>"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(gateway.Requests().empty());
  EXPECT_TRUE(dbs->QueryContacts("SELECT * FROM contactos").empty());
  EXPECT_TRUE(fs::is_empty(service.Dir() / "downloads/images"));

  // A group message from someone else runs every step, as before.
  const std::string member = "18095550003@s.whatsapp.net";
  ASSERT_EQ(support::PostEvent(support::MessageEventJson{.sender = member, .text = "on 5", .group = true}.Json()).status,
            200);
  ASSERT_EQ(gateway.Sent().size(), 1u);
  EXPECT_EQ(gateway.Sent()[0].recipient, member);
  EXPECT_EQ(gateway.Requests("/user/avatar").size(), 1u);
  EXPECT_EQ(gateway.Requests("/user/contacts").size(), 1u);
  EXPECT_EQ(dbs->QueryContacts("SELECT telefono FROM contactos"), (support::DbTable{{member}}));
  EXPECT_TRUE(fs::exists(service.Dir() / "downloads/images" / (member + ".png")));
}

//---------------------------------------------------------------------------

TEST(UntrustedMessage, TextsLongerThan64KiBAreNotInterpreted) {
  support::ClearProxyEnvironment();
  FakeGateway gateway;
  support::ServiceOptions options;
  options.env["GATEWAY_URL"] = gateway.URL();
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();

  // "on" and spaces: one byte more than the longest text that is
  // interpreted, then the longest.
  const std::string longest = "on" + std::string(65534, ' ');
  const std::string too_long = longest + " ";
  ASSERT_EQ(support::PostEvent(MessageEnvelope("18095550002@s.whatsapp.net", too_long)).status,
            200);
  EXPECT_TRUE(gateway.Sent().empty());
  // The sender is still recorded and the contacts still queried.
  EXPECT_EQ(gateway.Requests("/user/avatar").size(), 1u);
  EXPECT_EQ(gateway.Requests("/user/contacts").size(), 1u);
  const std::string out = service.Stdout();
  EXPECT_NE(out.find("\n" + longest + " [cut: 65537 bytes]\n"), std::string::npos);  // the yellow line
  EXPECT_NE(out.find("\nwebhook: message text of 65537 bytes is longer than 65536; not interpreted\n"),
            std::string::npos);
  // Printed once, cut: only the red and the yellow line hold any of it.
  int holding = 0;
  for (const std::string& line : Lines(out)) {
    if (line.find(std::string(1000, ' ')) == std::string::npos) continue;
    ++holding;
    EXPECT_LT(line.size(), 65536u + 100) << line.substr(0, 80);
  }
  EXPECT_EQ(holding, 2);

  ASSERT_EQ(support::PostEvent(MessageEnvelope(kSender, longest)).status,
            200);
  const auto sent = gateway.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "18095550001@s.whatsapp.net");
  EXPECT_EQ(sent[0].body, "EVIANDO COMANDO DE ACTIVACION ");
}

TEST(UntrustedMessage, MemoryOfOneHugeEventIsBounded) {
  support::ClearProxyEnvironment();
  FakeGateway gateway;
  support::ServiceOptions options;
  options.env["GATEWAY_URL"] = gateway.URL();
  // A sanitized build keeps freed memory aside for a while; here it must
  // not, or every copy made while the event is handled would count at once.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan_options ? asan_options : "") + ":quarantine_size_mb=0";
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();

  // One ordinary message first, so that what every message costs is in.
  ASSERT_EQ(support::PostEvent(MessageEnvelope()).status, 200);
  const std::size_t before = PeakResident(service.Pid());
  ASSERT_GT(before, 0u);

  // "on" and 12 MiB of spaces.
  const std::string envelope = MessageEnvelope(kSender, "on" + std::string(12u << 20, ' '));
  const std::string body = "jsondata=" + support::FormEncode(envelope);
  ASSERT_EQ(support::Fetch("POST", support::WebhookTarget(), body).status, 200);
  const std::size_t after = PeakResident(service.Pid());

  EXPECT_LT(after - before, 10 * body.size()) << "peak " << (after >> 20) << " MiB, before " << (before >> 20)
                                              << " MiB, body " << (body.size() >> 20) << " MiB";
  EXPECT_EQ(gateway.Sent().size(), 1u) << "the huge text is not answered";
}

// Each field of an event, however large, costs at most ten times its size
// while the event is handled; resident memory comes back to where it was
// once it is done; and each console line shows at most 64 KiB of it.
TEST(UntrustedMessage, HugeFieldsCostBoundedMemoryAndLinesAndTheMemoryComesBack) {
  support::ClearProxyEnvironment();
  FakeGateway gateway;
  support::ServiceOptions options;
  options.env["GATEWAY_URL"] = gateway.URL();
  // A sanitized build keeps freed memory aside for a while; here it must
  // not, or every copy made while the event is handled would count at once.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan_options ? asan_options : "") + ":quarantine_size_mb=0";
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(support::PostEvent(MessageEnvelope()).status, 200);  // what every message costs is in

  const std::string big(8u << 20, 'x');
  const std::string at = "@s.whatsapp.net";
  static std::atomic<int> ids{0};
  // A Message event with its usual members, the named one (or a member the
  // service does not know) holding the large value; no text, so that the
  // dialogue sends nothing and makes no pause.
  auto envelope = [&](const std::string& field) {
    std::map<std::string, std::string> info = {{"Chat", kSender},
                                               {"Sender", kSender},
                                               {"ID", "3EB0B16" + std::to_string(ids++)},
                                               {"PushName", "Ana"},
                                               {"Timestamp", "2026-12-15T09:41:07-04:00"}};
    info[field] = field == "Chat" || field == "Sender" ? big + at : big;
    std::string members;
    for (const auto& [name, value] : info) members += (members.empty() ? "" : ",") + support::JsonString(name) + ":" + support::JsonString(value);
    return R"({"type":"Message","event":{"Info":{)" + members + R"(},"Message":{"conversation":""}}})";
  };
  for (const std::string field : {"PushName", "Sender", "Chat", "ID", "Unknown"}) {
    SCOPED_TRACE(field);
    const std::string body = "jsondata=" + support::FormEncode(envelope(field));
    service.NewStdout();
    const std::size_t before = support::ResidentMemory(service.Pid());
    support::ResetPeak(service.Pid());
    // A sender this long is more than the stand-in gateway takes: the
    // avatar call fails, and the request is dropped without a reply.
    const support::Reply reply = support::Fetch("POST", support::WebhookTarget(), body);
    EXPECT_EQ(reply.status, field == "Sender" ? 0 : 200) << reply.error;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last lines and frees
    const std::size_t peak = support::PeakResident(service.Pid());
    const std::size_t after = support::ResidentMemory(service.Pid());
    const std::size_t printed = service.NewStdout().size();
    EXPECT_LT(peak - before, 10 * body.size()) << "peak +" << ((peak - before) >> 20) << " MiB for "
                                               << (body.size() >> 20) << " MiB";
    if (support::kLibcAllocator) {
      EXPECT_LT(after, before + (4u << 20)) << "resident " << (before >> 20) << " MiB before, " << (after >> 20)
                                            << " MiB after";
    }
    // Printed whole, the value would take 8 MiB on every line that shows it.
    EXPECT_LT(printed, 512u << 10) << printed << " bytes printed";
  }
}

}  // namespace untrusted_message_test
