// Start-up: the order of the lines, and the cases that stop it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/http.hpp"
#include "support/service.hpp"

namespace startup_test {

namespace fs = std::filesystem;

TEST(Startup, ComesUpInOrderWithoutShowingSecrets) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // A served file shows that the service is already answering before its output is read.
  ASSERT_EQ(support::Fetch("GET", "/includes/img/pngegg.png").status, 200);
  const std::string out = service.Stdout();
  const auto starting = out.find("Starting Velomar\n");
  const auto serving = out.find("Iniciando servidor de web\n");
  ASSERT_NE(starting, std::string::npos) << out;
  ASSERT_NE(serving, std::string::npos) << out;
  EXPECT_LT(starting, serving);
  // The database steps, when present, come first: tracking, then contacts.
  const auto tracking = out.find("Iniciando connexion a la base de datos ZEL\n");
  // The line break right after "datos" keeps this from matching the tracking line, which goes on
  // with "ZEL".
  const auto contacts = out.find("Iniciando connexion a la base de datos\n");
  // Either line alone is enough to enter, and then both are needed. A missing one is npos, the
  // largest value: without tracking the first check fails, and without contacts the second does.
  if (tracking != std::string::npos || contacts != std::string::npos) {
    EXPECT_LT(tracking, contacts) << out;
    EXPECT_LT(contacts, starting) << out;
  }
  for (const char* secret : {"0123456789abcdef0123456789abcdef", "zel-secret", "contacts-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(service.Stderr().find(secret), std::string::npos) << secret;
  }
}

// Both names must appear in one message, so the check of the settings cannot stop at the first
// gap. Standard output stays empty because this happens before any start-up line.
TEST(Startup, MissingSettingsAreNamedAndStopIt) {
  support::Service service({.env = {{"TRACKING_DSN", std::nullopt}, {"PARTICIPANT_JID", std::nullopt}}});
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(service.Wait(), 2);
  EXPECT_NE(service.Stderr().find("TRACKING_DSN, PARTICIPANT_JID"), std::string::npos) << service.Stderr();
  EXPECT_EQ(service.Stdout(), "");
}

// Each row spoils one setting and leaves the rest as they are. In "30s,soon" one good duration
// does not save the list, and 0 lies just below the allowed range of 1 to 100000.
TEST(Startup, InvalidDeliverySettingsAreNamedAndStopIt) {
  const struct {
    const char* name;
    const char* value;
    const char* why;
  } cases[] = {
      {"DELIVERY", "sideways", "DELIVERY: direct or queue"},
      {"QUEUE_RETRY_DELAYS", "30s,soon", "QUEUE_RETRY_DELAYS: durations of at least one second"},
      {"QUEUE_IN_PROGRESS", "0", "QUEUE_IN_PROGRESS: a number from 1 to 100000"},
  };
  for (const auto& c : cases) {
    support::Service service({.env = {{c.name, c.value}}});
    EXPECT_FALSE(service.Start()) << c.name;
    EXPECT_EQ(service.Wait(), 2) << c.name;
    EXPECT_NE(service.Stderr().find(std::string("settings: invalid setting(s): ") + c.why), std::string::npos)
        << service.Stderr();
    EXPECT_EQ(service.Stdout(), "") << c.name;
  }
}

TEST(Startup, SettingsFileFillsWhatTheEnvironmentLacks) {
  support::Service service({.env = {{"GATEWAY_TOKEN", std::nullopt}, {"PARTICIPANT_JID", std::nullopt}}});
  {
    // The service object comes first because its folder is where the file goes. The inner block
    // closes the stream, and so writes it out, before Start reads the settings.
    std::ofstream env(service.Dir() / "velomar.env");
    env << "# local\nGATEWAY_TOKEN=ffffffffffffffffffffffffffffffff\nPARTICIPANT_JID=1@s.whatsapp.net\n";
  }
  EXPECT_TRUE(service.Start()) << service.Stderr();
}

TEST(Startup, TemplatesThatCannotLoadStopIt) {
  const struct {
    const char* what;
    bool www;
    const char* file;     // a file or folder put into www/
    bool folder;
    const char* stderr_text;
  } cases[] = {
      {"missing folder", false, nullptr, false, "template: pattern matches no files: `www/*`\n"},
      {"empty folder", true, nullptr, false, "template: pattern matches no files: `www/*`\n"},
      {"a sub-folder", true, "sub", true, "read www/sub: is a directory\n"},
      {"a parse error", true, "index", false, "template: index:1: unsupported action {{.Name}}\n"},
  };
  for (const auto& c : cases) {
    // Starts from a folder without www, so each row can build exactly the broken state it names.
    support::Service service({.copy_www = false});
    if (c.www) fs::create_directory(service.Dir() / "www");
    if (c.file && c.folder) fs::create_directory(service.Dir() / "www" / c.file);
    // The temporary stream closes at the end of this statement, so the template is complete on
    // disk before the service starts.
    if (c.file && !c.folder) std::ofstream(service.Dir() / "www" / c.file) << "{{.Name}}";
    EXPECT_FALSE(service.Start()) << c.what;
    EXPECT_EQ(service.Wait(), 2) << c.what;
    // Compares the whole of standard error, so a second line or a prefix would fail too.
    EXPECT_EQ(service.Stderr(), c.stderr_text) << c.what;
    EXPECT_EQ(service.Stdout().find("Starting Velomar"), std::string::npos) << c.what;
  }
}

// A process supervisor restarts a service that ends with a failure status
// (systemd's Restart=on-failure): every way start-up can fail ends with one,
// and with one line on standard error saying why.
TEST(Startup, FailuresEndWithAFailureStatusAndOneLineOnStandardError) {
  // A port someone else listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past earlier tests' TIME_WAIT
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const unsigned short taken = support::FreePort();
  addr.sin_port = htons(taken);
  // Takes the port on every local address, so the service's own listener collides whichever one it
  // binds.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters as well as binding: on Linux two sockets with SO_REUSEADDR may share a port
  // as long as neither listens. The descriptor stays open until all rows have run.
  ASSERT_EQ(::listen(fd, 64), 0);

  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    bool copy_www;
    // Settings and templates that cannot be used end with 2; a failure to listen, which comes
    // after the start-up lines, ends with 1.
    int status;
    std::string line;
    const char* last_out;  // how standard output ends
  } cases[] = {
      // After the start-up lines, which stay on standard output.
      {"port taken", {{"PORT", std::to_string(taken)}}, true, 1,
       "listen tcp :" + std::to_string(taken) + ": bind: address already in use\n",
       "Starting Velomar\nIniciando servidor de web\n"},
      {"no templates", {}, false, 2, "template: pattern matches no files: `www/*`\n", ""},
      {"a setting that cannot be read", {{"BODY_BUDGET", "lots"}}, true, 2,
       "settings: invalid setting(s): BODY_BUDGET: a size of at least 64KiB, in bytes or with KiB, MiB or GiB, "
       "such as 256MiB\n",
       ""},
  };
  for (const auto& c : cases) {
    support::Service service({.env = c.env, .copy_www = c.copy_www});
    // The result is not checked here, since the exit status and the two outputs below decide each
    // row.
    service.Start(std::chrono::milliseconds(2000));
    EXPECT_EQ(service.Wait(), c.status) << c.what;
    // Equality, not a search, is what holds the service to a single line of explanation.
    EXPECT_EQ(service.Stderr(), c.line) << c.what;
    EXPECT_TRUE(service.Stdout().ends_with(c.last_out)) << c.what << ": " << service.Stdout();
  }
  ::close(fd);
}

}  // namespace startup_test
