// Avatar retrieval through the stand-in gateway and the image download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "routes/gateway/avatar.hpp"
#include "routes/gateway/donwload.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/await.hpp"
#include "support/stdout_capture.hpp"
#include "loopback/routes/gateway/gateway_fixture.hpp"

namespace {

using support::FakeGateway;
using support::GatewayAnswer;
using support::GatewayRequest;
using testing_gateway::kFallbackPath;
using testing_gateway::kFallbackPicture;

constexpr const char* kSender = "5215512345678@s.whatsapp.net";
// The file is named after the sender's address with .png added, whatever type the picture has: the
// ones fetched here have .jpg URLs.
const std::string kStored = std::string("downloads/images/") + kSender + ".png";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as that would match at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class AvatarTest : public testing_gateway::GatewayTest {};

// The table shows two different readings of the reply. The fallback is chosen by the raw text
// "code":500 without a space, wherever it stands, so 5001 and a nested code match too. The normal
// download goes by the decoded value, so a space after the colon does no harm there. Both can
// apply to one reply, and then the fallback is stored last.
TEST_F(AvatarTest, StoresThePictureOrTheFallbackAsTheReplySays) {
  const std::string old_file = "old picture";
  const std::string picture = FakeGateway::Picture();
  // {URL} stands for the stand-in's address.
  const struct {
    const char* name;
    std::string reply;  // "" = the stand-in's default (code 200, picture URL)
    bool old_present;
    std::optional<std::string> stored;  // nullopt: no file
    std::vector<std::string> downloads;  // paths fetched after the query, in order
    // A decode error does not rule out a download: with a wrong type in ID, the URL is still
    // decoded and used.
    bool decode_error;
  } cases[] = {
      {"200 with a JPEG", "", false, picture, {"/pictures/avatar.jpg"}, false},
      {"500 fetches the fallback", R"({"code":500,"data":null,"success":false})", false, kFallbackPicture,
       {kFallbackPath}, false},
      {"500 with a space matches nothing", R"({"code": 500,"success":false})", true, old_file, {}, false},
      {"200 with a space still downloads", R"({"code": 200, "data": {"URL": "{URL}/pictures/a.jpg"}})", false,
       picture, {"/pictures/a.jpg"}, false},
      {"500 inside data", R"({"code":404,"data":{"error":{"code":500}},"success":false})", false,
       kFallbackPicture, {kFallbackPath}, false},
      {"a longer number starting with 500", R"({"code":5001})", false, kFallbackPicture, {kFallbackPath}, false},
      {"200 then 500 overwrites", R"({"code":200,"data":{"URL":"{URL}/pictures/b.jpg","x":{"code":500}}})", true,
       kFallbackPicture, {"/pictures/b.jpg", kFallbackPath}, false},
      {"404 picture keeps the old file", R"({"code":200,"data":{"URL":"{URL}/nothing.jpg"}})", true, old_file,
       {"/nothing.jpg"}, false},
      {"not JSON", "<html>bad gateway</html>", true, old_file, {}, true},
      {"wrong type keeps decoded fields", R"({"code":200,"data":{"ID":7,"URL":"{URL}/pictures/c.jpg"}})", false,
       picture, {"/pictures/c.jpg"}, true},
      {"empty URL fails silently", R"({"code":200,"data":{}})", true, old_file, {}, false},
  };
  for (const auto& c : cases) {
    // A file left by the case before could make this one pass, so each starts without a file or
    // with the known old one.
    std::filesystem::remove(kStored);
    if (c.old_present) WriteFile(kStored, old_file);
    FakeGateway g;
    // The new gateway has its own address, so both URLs are set before Client() is called below.
    config.url = g.URL();
    config.fallback_avatar_url = g.URL() + kFallbackPath;
    const std::string reply = Replace(c.reply, "{URL}", g.URL());
    // The fallback picture is answered first. An empty reply, like any other path, returns nullopt
    // and so gets the gateway's default answer.
    g.SetScenario([&reply](const GatewayRequest& r) -> std::optional<GatewayAnswer> {
      if (r.path == kFallbackPath) return GatewayAnswer{200, {}, kFallbackPicture, false, ""};
      if (r.path == "/user/avatar" && !reply.empty()) return GatewayAnswer::Json(reply);
      return std::nullopt;
    });

    support::StdoutCapture capture;
    support::Await(Client().GetAvatar(kSender));
    // Stopped before the checks, so that messages from failed expectations do not end up in the
    // captured text.
    const std::string output = capture.Stop();

    const auto requests = g.Requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].path, "/user/avatar") << c.name;
    EXPECT_EQ(requests[0].body, std::string(R"({"Phone":")") + kSender + R"(","Preview":false})") << c.name;
    std::vector<std::string> downloads;
    // Request 0 is the avatar query, already checked above, so the downloads start at index 1.
    for (size_t i = 1; i < requests.size(); ++i) downloads.push_back(requests[i].path);
    EXPECT_EQ(downloads, c.downloads) << c.name;
    // ReadFile gives an optional, so one comparison covers both a wrong content and a file that
    // should not exist.
    EXPECT_EQ(ReadFile(kStored), c.stored) << c.name;
    EXPECT_EQ(Images().size(), c.stored ? 1u : 0u) << c.name;  // no temporary left behind

    // The pattern's four lines, then the decode error when there is one.
    size_t lines = 0;
    for (const char ch : output) lines += ch == '\n';
    // The reply is decoded a second time here to get the error text the output must contain. The
    // default reply is not at hand, so an empty object stands in for it, which also decodes
    // without error.
    const auto [decoded, err] = routes::UnmarshalAvatar(reply.empty() ? "{}" : reply);
    EXPECT_EQ(static_cast<bool>(err), c.decode_error) << c.name;
    if (c.decode_error) {
      EXPECT_NE(output.find(err.Message() + "\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(lines, c.decode_error ? 5u : 4u) << c.name << "\n" << output;
  }
}

// Current gateways take the avatar request as POST only, those before late
// 2022 as GET only; each answers the other method with an empty 405.
TEST_F(AvatarTest, MethodFollowsTheSettingAndTheGatewaysAnswer) {
  using settings::AvatarMethod;
  using support::AvatarMethod::kGetOnly;
  using support::AvatarMethod::kPostOnly;
  const std::string switched =
      "Avatar requests: the gateway answered POST with 405 Method Not Allowed; sending them as GET from now on "
      "(GATEWAY_AVATAR_METHOD=GET pins it)\n";
  const struct {
    const char* name;
    AvatarMethod setting;
    support::AvatarMethod gateway;
    // With auto and an old gateway, the first message sends POST, gets 405 and repeats as GET, and
    // the second goes straight to GET: three requests for two messages. A pinned method is never
    // repeated as the other one, so the count stays at two.
    std::vector<std::string> methods;  // of the avatar requests of two messages, in order
    bool switch_line;
    bool stored;
  } cases[] = {
      {"auto, current gateway", AvatarMethod::kAuto, kPostOnly, {"POST", "POST"}, false, true},
      {"auto, old gateway: GET from the first 405 on", AvatarMethod::kAuto, kGetOnly, {"POST", "GET", "GET"}, true,
       true},
      {"POST pinned, current gateway", AvatarMethod::kPost, kPostOnly, {"POST", "POST"}, false, true},
      {"POST pinned, old gateway: no picture", AvatarMethod::kPost, kGetOnly, {"POST", "POST"}, false, false},
      {"GET pinned, old gateway", AvatarMethod::kGet, kGetOnly, {"GET", "GET"}, false, true},
      {"GET pinned, current gateway: no picture", AvatarMethod::kGet, kPostOnly, {"GET", "GET"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kStored);
    FakeGateway g;
    g.SetAvatarMethod(c.gateway);
    config.url = g.URL();
    config.avatar_method = c.setting;
    const routes::Gateway client = Client();  // one process: its copies share the method
    support::StdoutCapture capture;
    // Each message uses a fresh copy of the client. If the copies did not share the learned
    // method, the second message would begin with POST again and the old gateway would see four
    // requests.
    for (int message = 0; message < 2; ++message) support::Await(routes::Gateway(client).GetAvatar(kSender));
    const std::string output = capture.Stop();

    std::vector<std::string> methods;
    for (const auto& r : g.Requests("/user/avatar")) {
      methods.push_back(r.method);
      // The JSON body is the same for both methods, so the GET form carries a body too.
      EXPECT_EQ(r.body, std::string(R"({"Phone":")") + kSender + R"(","Preview":false})");
    }
    EXPECT_EQ(methods, c.methods);
    EXPECT_EQ(output.find(switched) != std::string::npos, c.switch_line) << output;
    // The first and the last occurrence are at the same place only if the line appears once. When
    // it is absent both searches give npos, so the check also holds for cases without a switch.
    EXPECT_EQ(output.find(switched), output.rfind(switched)) << "said once";
    EXPECT_EQ(std::filesystem::exists(kStored), c.stored);
  }
}

TEST_F(AvatarTest, UnsafeAddressesWriteNothing) {
  // The address with the NUL needs its length given, as building from a plain literal would stop
  // there: five digits, the NUL, x, @ and 14 characters of host make 22.
  const std::string cases[] = {
      "../5215512345678@s.whatsapp.net",
      "52155/12345678@s.whatsapp.net",
      "52155\\12345678@s.whatsapp.net",
      std::string("52155\0x@s.whatsapp.net", 22),
      "52155\n@s.whatsapp.net",
  };
  for (const auto& address : cases) {
    // The output is captured only to keep it off the console; this test checks nothing in it.
    support::StdoutCapture capture;
    support::Await(Client().GetAvatar(address));
    capture.Stop();
    // The query is made, no picture is fetched, nothing is written.
    EXPECT_EQ(gateway.Requests().back().path, "/user/avatar");
    EXPECT_TRUE(Images().empty());
    EXPECT_FALSE(std::filesystem::exists("downloads/52155"));
    EXPECT_FALSE(std::filesystem::exists("5215512345678@s.whatsapp.net.png"));
  }
  // One request per address over the whole loop proves that none of them led to a picture
  // download, which the check of the last path alone would not show for earlier addresses.
  EXPECT_EQ(gateway.Requests().size(), std::size(cases));
}

TEST_F(AvatarTest, MissingFolderWritesNothingAndSaysWhere) {
  // The download does not create the folder, so removing it makes the write fail after the picture
  // has been fetched.
  std::filesystem::remove_all("downloads/images");
  support::StdoutCapture capture;
  support::Await(Client().GetAvatar(kSender));
  const std::string output = capture.Stop();
  EXPECT_EQ(gateway.Requests().size(), 2u);  // the query and the picture
  EXPECT_FALSE(std::filesystem::exists("downloads/images"));
  size_t lines = 0;
  for (const char ch : output) lines += ch == '\n';
  EXPECT_EQ(lines, 5u);
  // The reply's three lines and the URL line, then the one for the write.
  EXPECT_TRUE(output.ends_with("Avatar not saved: open downloads/images/" + std::string(kSender) +
                               ".png: No such file or directory\n"))
      << output;
}

//---------------------------------------------------------------------------
// downloadFile on its own

TEST_F(AvatarTest, DownloadRefusesNamesThatAreNotOnePlainName) {
  // Besides the separators and the dot names, control characters are refused: NUL, 0x01 and 0x7f.
  // The NUL name again needs an explicit length of 3.
  const std::string cases[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "a\x01", "a\x7f"};
  for (const auto& name : cases) {
    EXPECT_TRUE(support::Await(routes::downloadFile(files, gateway.URL() + "/pictures/x.jpg", name))) << name;
  }
  // Checked once after all eight names: the refusal comes before the request, so the gateway has
  // seen nothing at all.
  EXPECT_TRUE(gateway.Requests().empty());
  EXPECT_TRUE(Images().empty());
}

TEST_F(AvatarTest, DownloadFailuresKeepTheOldFile) {
  // The last case sends 4194305 bytes, one more than 4 << 20, and so meets the limit at its edge.
  // Cases with an empty error accept any text, because the cause is worded by the transport.
  const struct {
    const char* name;
    GatewayAnswer answer;
    std::string error;  // "" = any
  } cases[] = {
      {"404", GatewayAnswer{404, {}, "no", false, ""}, "Received non 200 response code"},
      {"500", GatewayAnswer{500, {}, "", false, ""}, "Received non 200 response code"},
      {"body breaks off", GatewayAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"), ""},
      {"dropped", GatewayAnswer::Drop(), ""},
      // Larger than any profile picture: not read beyond 4 MiB.
      {"over 4 MiB", GatewayAnswer{200, {}, std::string((4u << 20) + 1, 'p'), false, ""},
       "reply body larger than 4194304 bytes"},
  };
  // Written once and not renewed between the cases, so the old content has to survive every one of
  // the failures in turn.
  WriteFile("downloads/images/a.png", "old");
  for (const auto& c : cases) {
    Answer([&c](const GatewayRequest&) { return std::optional(c.answer); });
    const platform::Error err = support::Await(routes::downloadFile(files, gateway.URL() + "/pictures/a.jpg", "a.png"));
    ASSERT_TRUE(err) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
    EXPECT_EQ(ReadFile("downloads/images/a.png"), "old") << c.name;
    // The folder must hold a.png and nothing else, so a partly written temporary file would fail
    // here.
    EXPECT_EQ(Images(), std::vector<std::string>{"a.png"}) << c.name;
  }
}

TEST_F(AvatarTest, DownloadedFileIsReadableAndWritableByAllBeforeTheMask) {
  // The expected mode is 0666 without the bits of the mask: 022 leaves 0644, 0 leaves 0666 and 077
  // leaves 0600. A temporary file from mkstemp starts as 0600 under each of these masks, so its
  // mode alone would not do.
  const struct {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {0, 0666}, {077, 0600}};
  for (const auto& c : cases) {
    // The mask belongs to the whole process. It is put back before the first ASSERT, which could
    // leave the test early and pass the mask on to later ones.
    const mode_t previous = ::umask(c.mask);
    const platform::Error err = support::Await(routes::downloadFile(files, gateway.URL() + "/pictures/x.jpg", "m.png"));
    ::umask(previous);
    ASSERT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::stat("downloads/images/m.png", &st), 0);
    // The file type bits are masked off. All cases store under the same name, so a download that
    // merely wrote into the existing file would still show 0644 in the second case.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(ReadFile("downloads/images/m.png"), FakeGateway::Picture());
  }
}

}  // namespace
