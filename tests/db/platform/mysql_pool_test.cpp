// Connections against real MariaDB servers: a server that restarts, one
// that is down at first, one that stops answering, many threads at once,
// and statements released on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/mysql.hpp"
#include "platform/mysql_error.hpp"
#include "platform/mysql_pool.hpp"
#include "support/mariadb.hpp"

namespace {

using platform::mysql::DB;

constexpr const char* kOne = "select 1 + ?";

// Runs the one-row query; its value, or the error text.
std::string One(const DB& db) {
  std::int64_t value = 0;
  if (platform::Error error = db.QueryRow(kOne, {std::int64_t{41}}, {&value})) {
    return error.Message();
  }
  return std::to_string(value);
}

TEST(MysqlPool, FirstQueryAfterARestartSucceeds) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn()).first;
  ASSERT_EQ(One(db), "42");
  ASSERT_EQ(db.IdleCount(), 1u);

  server->Stop();
  server->Start();
  EXPECT_EQ(One(db), "42");

  // While it is down, calls fail with the driver's error; then work again.
  server->Stop();
  EXPECT_EQ(One(db).rfind("Error 2002 (HY000): Can't connect to server", 0), 0u);
  server->Start();
  EXPECT_EQ(One(db), "42");
}

TEST(MysqlPool, DownAtStartThenReachable) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  server->Stop();
  const auto [db, open_error] = DB::Open(databases->TrackingDsn());
  ASSERT_FALSE(open_error);
  EXPECT_EQ(db.Ping().Message().rfind("Error 2002 (HY000)", 0), 0u) << db.Ping().Message();
  server->Start();
  EXPECT_FALSE(db.Ping());
  EXPECT_EQ(One(db), "42");
}

TEST(MysqlPool, ServerThatStopsAnsweringGivesAnError) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn("timeout=2s&readTimeout=2s&writeTimeout=2s")).first;
  ASSERT_EQ(One(db), "42");
  server->Pause();
  // Ends with an error after the read limit instead of waiting for ever.
  const std::string frozen = One(db);
  server->Resume();
  EXPECT_EQ(frozen.rfind("Error 2013 (HY000): Lost connection", 0), 0u) << frozen;
  // The timed-out connection was dropped; the next call gets a good one.
  EXPECT_EQ(One(db), "42");
}

TEST(MysqlPool, StatementsAreReleasedOnEveryPath) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  databases->ExecTracking(
      "INSERT INTO tc_users (id, name, phone) VALUES (1, NULL, '1'), (2, 'B', '2')");
  const DB db = DB::Open(databases->TrackingDsn()).first;
  for (int i = 0; i < 3; ++i) {
    std::int64_t id = 0;
    std::string name;
    EXPECT_FALSE(db.QueryRow("select id, name from tc_users where phone = ?", {"2"}, {&id, &name}));
    EXPECT_TRUE(db.QueryRow("select id, name from tc_users where phone = ?", {"1"}, {&id, &name}));
    EXPECT_EQ(db.QueryRow("select id from tc_users where phone = ?", {"9"}, {&id}).Message(),
              platform::mysql::kNoRows);
    EXPECT_TRUE(db.QueryRow("select id from tc_users where phone = ? and ?", {"1"}, {&id}));
    EXPECT_TRUE(db.Prepare("select nothing from nowhere").second);
    auto [stmt, error] = db.Prepare("select (select 1 union select 2) + ?");
    ASSERT_FALSE(error) << error.Message();
    EXPECT_TRUE(stmt.Exec({std::int64_t{1}}).second);  // fails while executing
    auto [rows, query_error] = db.Query("select id from tc_users", {});
    ASSERT_FALSE(query_error);
    EXPECT_TRUE(rows.Next());  // left unread: closing drops the rest
  }
  const auto status = server->Query("", "SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0][1], "0");
}

TEST(MysqlPool, ManyThreadsShareOnePool) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn()).first;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) good += One(db) == "42";
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 16 * 25);
  EXPECT_LE(db.IdleCount(), platform::mysql::kMaxOpen);
  EXPECT_GE(db.IdleCount(), 1u);
}

// Connections are capped: a caller finding all of them busy waits for one
// to be free, and fails (as a query that could not run) after the wait.
TEST(MysqlPool, OpenConnectionsAreCappedAndWaitsBounded) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn(),
                         {.max_open = 2, .acquire_wait = std::chrono::milliseconds(300)})
                    .first;
  auto first = db.Prepare("select 1");
  auto second = db.Prepare("select 2");
  ASSERT_FALSE(first.second);
  ASSERT_FALSE(second.second);
  EXPECT_EQ(db.OpenCount(), 2u);
  const auto [none, error] = db.Prepare("select 3");
  EXPECT_EQ(error.Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(error.Message(), "sql: no free database connection within 300 ms (2 in use)");

  // A connection handed back while a caller waits goes to that caller.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.first.Close();
  });
  EXPECT_EQ(One(db), "42");
  release.join();
  second.first.Close();

  // Many threads through two connections: all served, never more open.
  std::atomic<int> good{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  const DB wide = DB::Open(databases->TrackingDsn(), {.max_open = 2}).first;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        good += One(wide) == "42";
        if (wide.OpenCount() > 2) over = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 16 * 20);
  EXPECT_FALSE(over.load());
}

// Parameters of the connection-string format that do not apply are
// ignored; the others are session variables, set on every new connection
// with their values bound, never spliced into the statement.
TEST(MysqlPool, SessionVariablesFromTheConnectionString) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn(
                             "timeout=10s&parseTime=true&loc=Local&collation=utf8mb4_general_ci&"
                             "time_zone=%27%2B03:00%27&sql_mode=ANSI_QUOTES&autocommit=false&"
                             "max_statement_time=2.5&lock_wait_timeout=7"))
                    .first;
  std::string zone, mode, autocommit, statement_time, lock_wait;
  const auto read = [&] {
    return db.QueryRow(
        "select @@session.time_zone, @@session.sql_mode, @@session.autocommit, "
        "@@session.max_statement_time, @@session.lock_wait_timeout + ?",
        {std::int64_t{0}}, {&zone, &mode, &autocommit, &statement_time, &lock_wait});
  };
  ASSERT_FALSE(read()) << read().Message();
  EXPECT_EQ(zone, "+03:00");
  EXPECT_EQ(mode, "ANSI_QUOTES");
  EXPECT_EQ(autocommit, "0");
  EXPECT_EQ(statement_time, "2.5");
  EXPECT_EQ(lock_wait, "7");

  // A value is a value: quotes in it reach the server as text, and the
  // server refuses it; every call then fails with that error.
  const DB hostile = DB::Open(databases->TrackingDsn("sql_mode=%27%3B%20DROP%20TABLE%20tc_users%3B%20--")).first;
  const platform::Error refused = hostile.Ping();
  EXPECT_EQ(refused.Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(refused.Message().rfind("Error 1231 (42000): Variable 'sql_mode' can't be set", 0), 0u)
      << refused.Message();
  EXPECT_EQ(databases->QueryTracking("select count(*) from tc_users"), (support::DbTable{{"0"}}));
  const platform::Error unknown = DB::Open(databases->TrackingDsn("no_such_variable=1")).first.Ping();
  EXPECT_EQ(unknown.Message().rfind("Error 1193 (HY000): Unknown system variable", 0), 0u)
      << unknown.Message();
}

TEST(MysqlPool, ErrorsCarryTheDriverCodesWithoutThePassword) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  const std::string wrong = support::SharedMariaDb().Dsn(
      support::kTrackingUser, "Wr0ng-Pa55", databases->Tracking());
  const std::string denied = DB::Open(wrong).first.Ping().Message();
  EXPECT_EQ(denied, "Error 1045 (28000): Access denied for user 'zel_reader'@'127.0.0.1' "
                    "(using password: YES)");

  // Asked for TLS, a server without it is refused rather than used in clear.
  const std::string tls = support::SharedMariaDb().Dsn(
      support::kTrackingUser, support::kTrackingPassword, databases->Tracking(), "tls=true");
  EXPECT_EQ(DB::Open(tls).first.Ping().Message().rfind("Error 2026 (HY000): TLS/SSL error", 0), 0u)
      << DB::Open(tls).first.Ping().Message();

  const auto [none, error] = DB::Open("zel:Pa55@tcp(127.0.0.1:3306/db");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message().find("Pa55"), std::string::npos);
  EXPECT_EQ(none.Ping(), error);
  EXPECT_EQ(One(none), error.Message());
  EXPECT_EQ(none.Prepare("select 1").second, error);
}

}  // namespace
