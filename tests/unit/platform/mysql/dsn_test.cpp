// Connection strings: the accepted forms and the errors of malformed ones.
#include <gtest/gtest.h>

#include "platform/mysql/dsn.hpp"

namespace {

using platform::mysql::ParseDsn;
using namespace std::chrono_literals;

// Feeds connection strings to ParseDsn and compares the parsed fields, or the message of the
// error, with tables. The first test covers users, passwords, addresses and timeouts, the second
// the parameters after "?", the third malformed strings. Each row looks at the error before
// anything else, and a wrong outcome there ends the whole test, so the rows after it do not run.
TEST(MysqlDsn, AcceptedForms) {
  const struct {
    const char* text;
    const char* user;
    // Taken as written, without percent-decoding: "p%40w" keeps its "%40". A user without ":" has
    // an empty password.
    const char* password;
    bool unix_socket;
    // The host for tcp, the path for unix. The brackets around an IPv6 address are dropped:
    // "[::1]:3310" gives "::1" and port 3310. An empty or absent address gives 127.0.0.1.
    const char* host_or_socket;
    // 3306 when the string names no port, and for a socket as well.
    unsigned port;
    const char* database;
    // Empty when the string sets no timeout, so a caller can tell that from a value. Parts of a
    // second round up: 500ms becomes 1s, not 0.
    std::optional<std::chrono::seconds> timeout;
    // 10s unless readTimeout is given. The row with writeTimeout=7s shows that this parameter
    // changes neither of the two fields.
    std::chrono::seconds read_timeout;
  } cases[] = {
      {"zel:secret@tcp(10.0.0.5:3306)/tracking?timeout=40s", "zel", "secret", false, "10.0.0.5",
       3306, "tracking", 40s, 10s},
      // The password runs to the "@" in front of the address.
      {"book:p@ss:w@rd@tcp(db.local:3307)/contactos?timeout=40s", "book", "p@ss:w@rd", false,
       "db.local", 3307, "contactos", 40s, 10s},
      {"u:a@tcp(x)@tcp(h:1)/d", "u", "a@tcp(x)", false, "h", 1, "d", std::nullopt, 10s},
      {"u:pw@unix(/run/mysqld/mysqld.sock)/db", "u", "pw", true, "/run/mysqld/mysqld.sock", 3306,
       "db", std::nullopt, 10s},
      {"u@tcp(h)/db?readTimeout=5s&writeTimeout=7s&timeout=500ms", "u", "", false, "h", 3306, "db",
       1s, 5s},
      {"u:pw@tcp([::1]:3310)/db?timeout=2m", "u", "pw", false, "::1", 3310, "db", 120s, 10s},
      {"u:pw@/db", "u", "pw", false, "127.0.0.1", 3306, "db", std::nullopt, 10s},
      {"u:pw@tcp()/", "u", "pw", false, "127.0.0.1", 3306, "", std::nullopt, 10s},
      {"u:p%40w@tcp(h:3306)/db?charset=utf8mb4&tls=false", "u", "p%40w", false, "h", 3306, "db",
       std::nullopt, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [dsn, error] = ParseDsn(c.text);
    ASSERT_FALSE(error) << error.Message();
    EXPECT_EQ(dsn.user, c.user);
    EXPECT_EQ(dsn.password, c.password);
    EXPECT_EQ(dsn.unix_socket, c.unix_socket);
    EXPECT_EQ(c.unix_socket ? dsn.socket : dsn.host, c.host_or_socket);
    EXPECT_EQ(dsn.port, c.port);
    EXPECT_EQ(dsn.database, c.database);
    EXPECT_EQ(dsn.timeout, c.timeout);
    EXPECT_EQ(dsn.read_timeout, c.read_timeout);
  }
}

// Parameters of the format that mean nothing to this client are accepted
// and ignored; any other names a session variable, kept in order with its
// value as written. Durations take the format's compound forms.
TEST(MysqlDsn, OtherParametersAreIgnoredOrSessionVariables) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* params;
    // A vector of pairs, so the comparison covers the order as well. Percent escapes are decoded
    // while quotes stay: %27%2B00:00%27 becomes '+00:00'. A name with nothing after "=" is kept
    // with an empty value.
    Variables variables;
    // Compound and fractional durations end in whole seconds, rounded up: 1m30s is 90s, 1.5s is 2s
    // and 250ms is 1s.
    std::chrono::seconds read_timeout;
    // The first name of a list counts, so "latin1,utf8" gives latin1; without the parameter it is
    // utf8mb4.
    const char* charset;
  } cases[] = {
      {"parseTime=true&loc=Local", {}, 10s, "utf8mb4"},
      {"allowNativePasswords=false&collation=utf8mb4_general_ci&columnsWithAlias=true&"
       "interpolateParams=true&multiStatements=true&clientFoundRows=true&maxAllowedPacket=0&"
       "checkConnLiveness=false&rejectReadOnly=true&timeTruncate=1h&allowCleartextPasswords=1",
       {}, 10s, "utf8mb4"},
      {"time_zone=%27%2B00:00%27&parseTime=true&sql_mode=ANSI_QUOTES&max_statement_time=2.5",
       {{"time_zone", "'+00:00'"}, {"sql_mode", "ANSI_QUOTES"}, {"max_statement_time", "2.5"}}, 10s,
       "utf8mb4"},
      {"autocommit=true&readTimeout=1m30s", {{"autocommit", "true"}}, 90s, "utf8mb4"},
      {"readTimeout=1.5s&charset=latin1,utf8", {}, 2s, "latin1"},
      {"readTimeout=250ms&wait_timeout=", {{"wait_timeout", ""}}, 1s, "utf8mb4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // The part before "?" is the same valid string for each row, so a failure points to the
    // parameters.
    const auto [dsn, error] = ParseDsn(std::string("u:pw@tcp(h:3306)/db?") + c.params);
    ASSERT_FALSE(error) << error.Message();
    EXPECT_EQ(dsn.variables, c.variables);
    EXPECT_EQ(dsn.read_timeout, c.read_timeout);
    EXPECT_EQ(dsn.charset, c.charset);
  }
}

TEST(MysqlDsn, MalformedStringsSayWhyWithoutThePassword) {
  const struct {
    const char* text;
    // A fragment that must occur somewhere in the message, not the full text.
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
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?timeout=1x", "parameter timeout"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?timeout=1.2.3s", "parameter timeout"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?sql_mode", "parameter \"sql_mode\" without \"=\""},
      // A variable name goes into the statement, so it must be a plain name.
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?a%3D1;drop=1", "is not a system variable name"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?1x=1", "is not a system variable name"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?%40%40x=1", "is not a system variable name"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?tls=skip-verify", "parameter tls"},
      {"zel:S3cr3t-pw@tcp(h:3306)/tracking?charset=utf8;drop", "parameter charset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [dsn, error] = ParseDsn(c.text);
    ASSERT_TRUE(error);
    // With position 0, rfind can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(error.Message().rfind("invalid connection string: ", 0), 0u) << error.Message();
    EXPECT_NE(error.Message().find(c.reason), std::string::npos) << error.Message();
    // Looks for the first part of the password alone, so a message that quotes a cut-off piece of
    // the string is caught too.
    EXPECT_EQ(error.Message().find("S3cr3t"), std::string::npos) << error.Message();
  }
}

}  // namespace
