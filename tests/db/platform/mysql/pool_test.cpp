// Connections against real MariaDB servers: a server that restarts, one
// that is down at first, one that stops answering, many threads at once,
// and statements released on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/mysql/db.hpp"
#include "platform/mysql/error.hpp"
#include "platform/mysql/pool.hpp"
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

// A server-wide status counter of a private server (only the test's
// handles use it; the administrator's statements are plain text).
std::int64_t Status(const support::MariaDb& server, const std::string& name) {
  const auto status = server.Query("", "SHOW GLOBAL STATUS LIKE '" + name + "'");
  if (status.size() != 1 || !status[0][1]) throw std::runtime_error("no status " + name);
  return std::stoll(*status[0][1]);
}

// Statements the server holds prepared, waited for (a few seconds at most)
// until it reports the expected count: a statement or connection closed by
// the client goes a moment later, when the server has read the close.
std::int64_t PreparedOnServer(const support::MariaDb& server, std::int64_t expected) {
  std::int64_t count = Status(server, "Prepared_stmt_count");
  for (int i = 0; i < 100 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count = Status(server, "Prepared_stmt_count");
  }
  return count;
}

TEST(MysqlPool, StatementsAreReleasedOnEveryPath) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  databases->ExecTracking(
      "INSERT INTO tc_users (id, name, phone) VALUES (1, NULL, '1'), (2, 'B', '2')");
  // Kept on the server: the texts that ran without an error, once on each
  // connection they ran on. Three on the first connection; the ordered
  // query on a second one, as the first is held by stmt meanwhile.
  constexpr std::int64_t kKept = 4;
  {
    const DB db = DB::Open(databases->TrackingDsn()).first;
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        EXPECT_EQ(PreparedOnServer(*server, kKept), kKept) << "round " << i;
      }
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
      auto [rows, query_error] = db.Query("select id from tc_users order by id", {});
      ASSERT_FALSE(query_error);
      EXPECT_TRUE(rows.Next());  // left unread: closing drops the rest
      rows.Close();
      // Run again, the same statement gives its whole result.
      auto [again, again_error] = db.Query("select id from tc_users order by id", {});
      ASSERT_FALSE(again_error);
      std::vector<std::int64_t> ids;
      while (again.Next()) {
        ASSERT_FALSE(again.Scan({&id}));
        ids.push_back(id);
      }
      EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    }
    // The count does not grow with the rounds.
    EXPECT_EQ(PreparedOnServer(*server, kKept), kKept);
  }
  // With the handle gone, none is left on the server.
  EXPECT_EQ(PreparedOnServer(*server, 0), 0);
}

// A query run again on a connection that prepared it is executed only: the
// server's count of prepares stands still while its executes go up, and the
// results and affected-row counts are those of fresh statements.
TEST(MysqlPool, RepeatedQueriesArePreparedOnce) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  const DB reads = DB::Open(databases->TrackingDsn()).first;
  const DB writes = DB::Open(databases->ContactsDsn()).first;
  constexpr const char* kUpsert =
      "insert into contactos (nombre, telefono) values (?, ?) "
      "on duplicate key update nombre = ?";
  const auto upsert = [&](const std::string& name) -> std::int64_t {
    auto [stmt, error] = writes.Prepare(kUpsert);
    if (error) return -1;
    const auto [affected, exec_error] = stmt.Exec({name, "1809@s.whatsapp.net", name});
    return exec_error ? -1 : affected;
  };
  ASSERT_EQ(One(reads), "42");
  ASSERT_EQ(upsert("Ana"), 1);  // inserted
  const std::int64_t prepares = Status(*server, "Com_stmt_prepare");
  const std::int64_t executes = Status(*server, "Com_stmt_execute");
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(One(reads), "42");
    ASSERT_EQ(upsert(i % 2 == 0 ? "Bea" : "Ana"), 2);  // changed
  }
  EXPECT_EQ(upsert("Ana"), 0);  // the same values: nothing changed
  EXPECT_EQ(Status(*server, "Com_stmt_prepare"), prepares);
  EXPECT_EQ(Status(*server, "Com_stmt_execute"), executes + 101);
  EXPECT_EQ(Status(*server, "Com_stmt_close"), 0);

  // Connections closed by the server (an administrator's KILL) are
  // replaced with their statements; the next calls succeed, each once.
  for (const auto& row : server->Query("", "select id from information_schema.processlist where "
                                           "db in ('" + databases->Tracking() + "', '" +
                                           databases->Contacts() + "')")) {
    server->Exec("", "KILL " + *row[0]);
  }
  EXPECT_EQ(One(reads), "42");
  EXPECT_EQ(upsert("Eva"), 2);

  // And so after a restart.
  server->Stop();
  server->Start();
  EXPECT_EQ(One(reads), "42");
  EXPECT_EQ(upsert("Ana"), 2);
  EXPECT_EQ(databases->QueryContacts("select nombre, count(*) from contactos group by nombre"),
            (support::DbTable{{"Ana", "1"}}));
}

// Each connection keeps at most kKeptStatements, dropping the least
// recently used one on the server as it takes a new one.
TEST(MysqlPool, KeptStatementsAreBounded) {
  auto server = support::MariaDb::StartPrivate();
  const auto databases = server->NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn(), {.max_open = 1}).first;
  const std::size_t kept = platform::mysql::kKeptStatements;
  const auto run = [&](std::size_t n) {
    std::int64_t value = 0;
    const platform::Error error =
        db.QueryRow("select ? + " + std::to_string(n), {std::int64_t{1}}, {&value});
    return error ? -1 : value;
  };
  for (std::size_t n = 0; n < kept + 8; ++n) ASSERT_EQ(run(n), static_cast<std::int64_t>(n + 1));
  // A close is not answered: one exchange after it on the one connection
  // makes sure the server has read it.
  ASSERT_FALSE(db.Ping());
  EXPECT_EQ(Status(*server, "Prepared_stmt_count"), static_cast<std::int64_t>(kept));
  EXPECT_EQ(Status(*server, "Com_stmt_close"), 8);

  // The latest are kept; the first eight were dropped and are prepared anew.
  const std::int64_t prepares = Status(*server, "Com_stmt_prepare");
  for (std::size_t n = kept + 7; n >= 8; --n) ASSERT_EQ(run(n), static_cast<std::int64_t>(n + 1));
  EXPECT_EQ(Status(*server, "Com_stmt_prepare"), prepares);
  for (std::size_t n = 0; n < 8; ++n) ASSERT_EQ(run(n), static_cast<std::int64_t>(n + 1));
  EXPECT_EQ(Status(*server, "Com_stmt_prepare"), prepares + 8);
  ASSERT_FALSE(db.Ping());
  EXPECT_EQ(Status(*server, "Prepared_stmt_count"), static_cast<std::int64_t>(kept));
}

// A kept statement reads values of any length each time: its column
// buffers are sized for each result, not for the first.
TEST(MysqlPool, KeptStatementsReadValuesOfAnyLength) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn(), {.max_open = 1}).first;
  for (const std::size_t length : {3u, 200'000u, 0u, 70'000u, 5u}) {
    const std::string sent(length, 'x');
    std::string read = "unset";
    ASSERT_FALSE(db.QueryRow("select concat(?, '')", {sent}, {&read}));
    EXPECT_EQ(read, sent) << length;
  }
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
