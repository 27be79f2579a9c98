// Transactions on one pooled connection against a real MariaDB: what is
// committed stays, what is not is rolled back when the transaction goes,
// and the connection is back in the pool either way.
#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include <chrono>
#include <thread>

#include "platform/mysql/db.hpp"
#include "platform/mysql/error.hpp"
#include "support/mariadb.hpp"

namespace {

using platform::mysql::DB;
using platform::mysql::Isolation;

class MysqlTx : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = support::SharedMariaDb().NewDatabases();
    dbs->ExecContacts("CREATE TABLE notes (id INT PRIMARY KEY, text VARCHAR(20))");
    db = DB::Open(dbs->ContactsDsn()).first;
  }
  std::string Notes() const {
    std::string all;
    for (const auto& row : dbs->QueryContacts("SELECT id FROM notes ORDER BY id")) all += *row[0] + ";";
    return all;
  }

  std::unique_ptr<support::Databases> dbs;
  DB db;
};

TEST_F(MysqlTx, CommittedStaysAndTheRestIsRolledBack) {
  {
    auto [tx, error] = db.Begin();
    ASSERT_FALSE(error) << error.Message();
    EXPECT_EQ(tx.Exec("INSERT INTO notes VALUES (?, ?)", {std::int64_t{1}, std::string("kept")}).first, 1);
    std::string text;
    ASSERT_FALSE(tx.QueryRow("SELECT text FROM notes WHERE id = ?", {std::int64_t{1}}, {&text}));
    EXPECT_EQ(text, "kept") << "its own rows, before the commit";
    EXPECT_EQ(Notes(), "") << "nobody else's";
    ASSERT_FALSE(tx.Commit());
    EXPECT_EQ(tx.Exec("INSERT INTO notes VALUES (2, 'late')", {}).second.Kind(), platform::mysql::Errc::kFailed);
  }
  {
    auto [tx, error] = db.Begin(Isolation::kReadCommitted);
    ASSERT_FALSE(error) << error.Message();
    ASSERT_FALSE(tx.Exec("INSERT INTO notes VALUES (3, 'dropped')", {}).second);
  }
  {
    auto [tx, error] = db.Begin();
    ASSERT_FALSE(error);
    ASSERT_FALSE(tx.Exec("INSERT INTO notes VALUES (4, 'dropped')", {}).second);
    tx.Rollback();
  }
  EXPECT_EQ(Notes(), "1;");
  EXPECT_EQ(db.OpenCount(), 1u) << "one connection, back in the pool each time";
  EXPECT_EQ(db.IdleCount(), 1u);
}

TEST_F(MysqlTx, ReadCommittedSeesWhatOthersCommitMeanwhile) {
  const struct {
    Isolation isolation;
    const char* seen;
  } cases[] = {{Isolation::kDefault, "0"}, {Isolation::kReadCommitted, "1"}};
  for (const auto& c : cases) {
    dbs->ExecContacts("DELETE FROM notes");
    auto [tx, error] = db.Begin(c.isolation);
    ASSERT_FALSE(error);
    std::int64_t count = -1;
    ASSERT_FALSE(tx.QueryRow("SELECT COUNT(*) FROM notes", {}, {&count}));
    dbs->ExecContacts("INSERT INTO notes VALUES (9, 'meanwhile')");
    ASSERT_FALSE(tx.QueryRow("SELECT COUNT(*) FROM notes", {}, {&count}));
    EXPECT_EQ(std::to_string(count), c.seen);
    ASSERT_FALSE(tx.Commit());
  }
}

TEST(MysqlTxServer, AFrozenServerFailsTheTransactionWithinTheReadTimeout) {
  auto server = support::MariaDb::StartPrivate();
  const auto dbs = server->NewDatabases();
  const DB db = DB::Open(dbs->ContactsDsn("timeout=2s&readTimeout=2s&writeTimeout=2s")).first;
  ASSERT_FALSE(db.Ping());
  server->Pause();
  auto [tx, error] = db.Begin();
  server->Resume();
  EXPECT_EQ(error.Kind(), platform::mysql::Errc::kFailed) << error.Message();
  auto [again, again_error] = db.Begin();
  EXPECT_FALSE(again_error) << "a new connection once the server answers: " << again_error.Message();
}

}  // namespace

namespace {

// Two transactions that each wait for a row the other holds: the server
// breaks the deadlock by rolling one back, and its error says so by its
// number, not by its text.
TEST_F(MysqlTx, ADeadlockIsKnownByItsCode) {
  dbs->ExecContacts("INSERT INTO notes VALUES (1, 'a'), (2, 'b')");
  auto [first, first_error] = db.Begin();
  auto [second, second_error] = db.Begin();
  ASSERT_FALSE(first_error);
  ASSERT_FALSE(second_error);
  ASSERT_FALSE(first.Exec("UPDATE notes SET text = 'x' WHERE id = 1", {}).second);
  ASSERT_FALSE(second.Exec("UPDATE notes SET text = 'y' WHERE id = 2", {}).second);
  platform::Error waited;
  std::thread waits([&first, &waited] { waited = first.Exec("UPDATE notes SET text = 'x' WHERE id = 2", {}).second; });
  // The first waits for row 2; asking for row 1 now closes the cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const platform::Error closed = second.Exec("UPDATE notes SET text = 'y' WHERE id = 1", {}).second;
  if (!closed) second.Rollback();  // the server chose the first: let it end
  waits.join();
  const platform::Error& victim = closed ? closed : waited;
  EXPECT_EQ(victim.Kind(), boost::system::errc::resource_deadlock_would_occur) << victim.Message();
  EXPECT_EQ(victim.Kind(), platform::mysql::Errc::kLockConflict);
  EXPECT_EQ(victim.Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(victim.Kind(), platform::mysql::ServerCode(1213));
}

}  // namespace
