// The two database start steps as the service prints them: reachable,
// unreachable, malformed connection strings; start-up goes on in each case.
#include <gtest/gtest.h>

#include <regex>

#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"

namespace database_start_test {

// Each line ends in its newline. Without it the shorter text would also match the start of the ZEL
// line, and an exact comparison could not tell the two steps apart.
constexpr const char* kTracking = "Iniciando connexion a la base de datos ZEL\n";
constexpr const char* kContacts = "Iniciando connexion a la base de datos\n";
// Without the contacts database the redelivery guard says, once, that it
// guards within the process only.
constexpr const char* kProcessOnly =
    "Deliveries table not usable, repeated deliveries are caught within this process only: ";

// The part of standard output from the tracking step up to the banner.
std::string DatabaseLines(const std::string& out) {
  // A missing marker, or a banner printed before the tracking step, gives back the whole output in
  // angle brackets. That can't equal an expected text, which starts with "Iniciando", and the
  // failure message then shows everything printed. The order check also keeps end - begin from
  // wrapping round, as both are unsigned.
  const auto begin = out.find(kTracking);
  const auto end = out.find("Starting Velomar\n");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "<" + out + ">";
  return out.substr(begin, end - begin);
}

TEST(DatabaseStart, ReachableDatabasesPrintOnlyTheirMessages) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  support::Service service({.env = {{"TRACKING_DSN", databases->TrackingDsn()},
                                    {"CONTACTS_DSN", databases->ContactsDsn()}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Being an exact match, this also shows that the process-only line is absent when the contacts
  // database is usable.
  EXPECT_EQ(DatabaseLines(service.Stdout()), std::string(kTracking) + kContacts);
}

TEST(DatabaseStart, EachFailureIsOneLineAndStartUpGoesOn) {
  // The system error number after a refused connection varies.
  const std::regex kSystemError("\\(\\d+\\)\n");
  const std::string refused = "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (N)\n";
  const struct {
    const char* name;
    std::string tracking_dsn;
    std::string contacts_dsn;
    // A contacts failure is expected twice: once after its own start step and once more after the
    // process-only line.
    std::string lines;
  } cases[] = {
      {"both unreachable", "zel:zel-secret@tcp(127.0.0.1:1)/tracking?timeout=2s",
       "velomar:contacts-secret@tcp(127.0.0.1:1)/contactos?timeout=2s",
       std::string(kTracking) + refused + kContacts + refused + kProcessOnly + refused},
      {"malformed, password kept out", "zel:zel-secret@tcp(127.0.0.1:1/tracking",
       "velomar:contacts-secret@tcp(127.0.0.1:1)/contactos?timeout=forty",
       std::string(kTracking) + "invalid connection string: unclosed \"(\" in the address\n" +
           kContacts +
           "invalid connection string: parameter timeout: \"forty\" is not a duration such as "
           "40s\n" +
           kProcessOnly +
           "invalid connection string: parameter timeout: \"forty\" is not a duration such as "
           "40s\n"},
      {"wrong password",
       support::SharedMariaDb().Dsn(support::kTrackingUser, "zel-secret", "tracking"),
       "velomar:contacts-secret@tcp(127.0.0.1:1)/contactos?timeout=2s",
       std::string(kTracking) +
           "Error 1045 (28000): Access denied for user 'zel_reader'@'127.0.0.1' (using "
           "password: YES)\n" +
           kContacts + refused + kProcessOnly + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Service service(
        {.env = {{"TRACKING_DSN", c.tracking_dsn}, {"CONTACTS_DSN", c.contacts_dsn}}});
    ASSERT_TRUE(service.Start()) << service.Stderr();
    // A served page shows that the service really runs after the failures, beyond having printed
    // its banner.
    EXPECT_EQ(support::Fetch("GET", "/").status, 200);
    const std::string out = service.Stdout();
    // Only digits in parentheses right before a newline are replaced: "(111)\n" becomes "(N)\n",
    // while "(28000):" in the access error stays as it is.
    EXPECT_EQ(std::regex_replace(DatabaseLines(out), kSystemError, "(N)\n"), c.lines);
    // The passwords are searched for in all of both streams, not just in the database lines.
    for (const char* secret : {"zel-secret", "contacts-secret"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(service.Stderr().find(secret), std::string::npos) << secret;
    }
    service.Stop();
  }
}

}  // namespace database_start_test
