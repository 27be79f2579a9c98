// The contact-list query through the stand-in gateway.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "routes/gateway/contactos.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/await.hpp"
#include "support/stdout_capture.hpp"
#include "loopback/routes/gateway/gateway_fixture.hpp"

namespace {

using support::GatewayAnswer;
using support::GatewayRequest;

class ContactosTest : public testing_gateway::GatewayTest {};

// The printed output is compared from its end, so the test fixes the body line and what follows
// it, but only the number of lines before them.
TEST_F(ContactosTest, PrintsTheCodeAfterTheReply) {
  // A wrongly typed "code" prints the error and then 0, while a wrong type in "success" prints the
  // error but keeps the 200.
  const struct {
    const char* name;
    std::optional<GatewayAnswer> answer;  // nullopt: the stand-in's two contacts
    std::vector<std::string> last_lines;  // "{err}" = the decode error's text
  } cases[] = {
      {"two contacts", std::nullopt, {"200"}},
      {"not JSON", GatewayAnswer{502, {}, "Bad Gateway", false, ""}, {"{err}", "0"}},
      {"error status and body", GatewayAnswer::Json(R"({"code":500,"error":"no session"})", 500), {"500"}},
      {"code not an integer", GatewayAnswer::Json(R"({"code":"200","data":{}})"), {"{err}", "0"}},
      {"other field of the wrong type", GatewayAnswer::Json(R"({"code":200,"success":"yes"})"), {"{err}", "200"}},
      {"no code", GatewayAnswer::Json(R"({"data":{}})"), {"0"}},
  };
  for (const auto& c : cases) {
    Answer([&c](const GatewayRequest&) { return c.answer; });
    support::StdoutCapture capture;
    support::Await(Client().GetContactos("5215512345678@s.whatsapp.net"));
    const std::string output = capture.Stop();

    // Requests pile up in the fixture's one gateway over the cases, so the newest one belongs to
    // this case.
    const auto request = gateway.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/user/contacts");
    EXPECT_EQ(request.body, R"({"Phone":"5215512345678@s.whatsapp.net","Preview":false})");

    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string body = c.answer ? c.answer->body : gateway.DefaultAnswer(request).body;
    // The error text comes from decoding the same body here, so the cases hold without fixing the
    // decoder's wording.
    const auto [contacts, err] = routes::UnmarshalContacts(body);
    std::vector<std::string> expected = {"response Body: " + body};
    for (const auto& l : c.last_lines) expected.push_back(l == "{err}" ? err.Message() : l);
    // Stops on short output, since the iterator arithmetic below would otherwise reach before the
    // first line.
    ASSERT_GE(lines.size(), expected.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()), expected)
        << c.name;
    // Three lines come before the body line: "two contacts" gives 3 + 2 = 5 lines, "not JSON"
    // gives 3 + 3 = 6.
    EXPECT_EQ(lines.size(), 3 + expected.size()) << c.name;
    if (c.answer == std::nullopt) {
      EXPECT_EQ(contacts.Data.size(), 2u);
    }
  }
}

}  // namespace
