// Connection strings: the accepted forms and the errors of malformed ones.
#include <gtest/gtest.h>

#include "platform/mysql_dsn.hpp"

namespace {

using platform::mysql::ParseDsn;
using namespace std::chrono_literals;

// Checks ParseDsn as declared in platform/mysql_dsn.hpp, first on strings it accepts, field by
// field, then on strings it must refuse. Parameters it does not know, such as parseTime, are
// errors here, and the read timeout is 60s unless the string sets one. In both tests an unexpected
// outcome of the parse ends the test at that row, since the checks below it would mean nothing.
TEST(MysqlDsn, AcceptedForms) {
  const struct {
    const char* text;
    const char* user;
    // Percent escapes are left alone, so "p%40w" comes out unchanged.
    const char* password;
    bool unix_socket;
    // Compared with the socket path or the host, depending on unix_socket. "tcp()" and a missing
    // address both give 127.0.0.1.
    const char* host_or_socket;
    unsigned port;
    const char* database;
    // nullopt means the string had no timeout. 500ms is rounded up to 1s, and 2m is 120s.
    std::optional<std::chrono::seconds> timeout;
    std::chrono::seconds read_timeout;
  } cases[] = {
      {"zel:secret@tcp(10.0.0.5:3306)/tracking?timeout=40s", "zel", "secret", false, "10.0.0.5",
       3306, "tracking", 40s, 60s},
      // The password runs to the "@" in front of the address.
      {"book:p@ss:w@rd@tcp(db.local:3307)/contactos?timeout=40s", "book", "p@ss:w@rd", false,
       "db.local", 3307, "contactos", 40s, 60s},
      {"u:a@tcp(x)@tcp(h:1)/d", "u", "a@tcp(x)", false, "h", 1, "d", std::nullopt, 60s},
      {"u:pw@unix(/run/mysqld/mysqld.sock)/db", "u", "pw", true, "/run/mysqld/mysqld.sock", 3306,
       "db", std::nullopt, 60s},
      {"u@tcp(h)/db?readTimeout=5s&writeTimeout=7s&timeout=500ms", "u", "", false, "h", 3306, "db",
       1s, 5s},
      {"u:pw@tcp([::1]:3310)/db?timeout=2m", "u", "pw", false, "::1", 3310, "db", 120s, 60s},
      {"u:pw@/db", "u", "pw", false, "127.0.0.1", 3306, "db", std::nullopt, 60s},
      {"u:pw@tcp()/", "u", "pw", false, "127.0.0.1", 3306, "", std::nullopt, 60s},
      {"u:p%40w@tcp(h:3306)/db?charset=utf8mb4&tls=false", "u", "p%40w", false, "h", 3306, "db",
       std::nullopt, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [dsn, error] = ParseDsn(c.text);
    ASSERT_FALSE(error) << error.Message();
    EXPECT_EQ(dsn.user, c.user);
    EXPECT_EQ(dsn.password, c.password);
    EXPECT_EQ(dsn.unix_socket, c.unix_socket);
    // Only the field that belongs to the kind of address is compared; the other one is left
    // unchecked.
    EXPECT_EQ(c.unix_socket ? dsn.socket : dsn.host, c.host_or_socket);
    EXPECT_EQ(dsn.port, c.port);
    EXPECT_EQ(dsn.database, c.database);
    EXPECT_EQ(dsn.timeout, c.timeout);
    EXPECT_EQ(dsn.read_timeout, c.read_timeout);
  }
}

// The first rows break the address, the later ones the parameters. A duration needs a unit, so
// "40" is refused, and a port must fit its range, so 70000 is refused like a word.
TEST(MysqlDsn, MalformedStringsSayWhyWithoutThePassword) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "missing the address"},
      {"zel:S3cr3t-pw", "missing the address"},
      {"zel:S3cr3t-pw@tcp(h:3306)tracking", "missing \"/\" before the database name"},
      {"zel:S3cr3t-pw@tcp(h:3306/tracking", "unclosed \"(\""},
      {"zel:S3cr3t-pw@udp(h:3306)/tracking", "unknown network \"udp\""},
      {"zel:S3cr3t-pw@tcp(h:port)/tracking", "invalid port"},
      {"zel:S3cr3t-pw@tcp(h:70000)/tracking", "invalid port"},
      {"zel:S3cr3t-pw@tcp(h:)/tracking", "missing port"},
      {"zel:S3cr3t-pw@unix()/tracking", "missing socket path"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?timeout=40", "parameter timeout: \"40\""},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?readTimeout=fast", "parameter readTimeout"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?parseTime=true", "unknown parameter \"parseTime\""},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?tls=skip-verify", "parameter tls"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?charset=utf8;drop", "parameter charset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [dsn, error] = ParseDsn(c.text);
    ASSERT_TRUE(error);
    // Matches only at index 0, so the message must begin with this text.
    EXPECT_EQ(error.Message().rfind("invalid connection string: ", 0), 0u) << error.Message();
    EXPECT_NE(error.Message().find(c.reason), std::string::npos) << error.Message();
    // The reason may quote parts of the string, such as the network or a timeout, but never the
    // password.
    EXPECT_EQ(error.Message().find("S3cr3t"), std::string::npos) << error.Message();
  }
}

}  // namespace
