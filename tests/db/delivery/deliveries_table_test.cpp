// The deliveries table's claims made at once, against a real MariaDB: they
// are written together (several rows a statement), and each claim still
// gets the answer it would get alone. Tables built on one database stand
// for instances sharing it. An insert of another client's that holds the
// table (support::HeldInserts) makes the claims of one moment wait and go
// on together.
#include "delivery/deliveries_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mysql/database.hpp"
#include "support/await.hpp"
#include "support/held_inserts.hpp"
#include "support/mariadb.hpp"

namespace {

using Claimed = platform::Result<bool>;

struct ClaimKey {
  std::string chat;
  std::string id;
};

// One instance's table on the database: its own handle, as an instance has.
struct ClaimingInstance {
  explicit ClaimingInstance(const std::string& dsn) : db(platform::mysql::DB::Open(dsn).first), table(db) {}
  platform::mysql::Database db;
  delivery::DeliveriesTable table;
};

// What a claim said: "first", "repeat", or its error's message.
std::string SaidOf(const Claimed& claimed) {
  if (!claimed) return claimed.error().Message();
  return *claimed ? "first" : "repeat";
}

std::vector<boost::asio::awaitable<Claimed>> ClaimsOf(const ClaimingInstance& instance, const std::vector<ClaimKey>& keys) {
  std::vector<boost::asio::awaitable<Claimed>> claims;
  for (const ClaimKey& key : keys) claims.push_back(instance.table.Claim(key.chat, key.id));
  return claims;
}

class DeliveriesTable : public ::testing::Test {
 protected:
  void SetUp() override { dbs = support::SharedMariaDb().NewDatabases(); }
  std::unique_ptr<ClaimingInstance> NewInstance() {
    auto instance = std::make_unique<ClaimingInstance>(dbs->ContactsDsn());
    EXPECT_TRUE(support::Await(instance->table.Create()));
    return instance;
  }
  // The claims made at the same moment on one instance; held back, while
  // the table is there, by another client's transaction until all of them
  // wait.
  std::vector<std::string> AtOnce(const ClaimingInstance& instance, const std::vector<ClaimKey>& keys, bool hold = true) {
    std::unique_ptr<support::HeldInserts> held;
    if (hold) held = std::make_unique<support::HeldInserts>(dbs->ContactsDsn(), "deliveries");
    std::vector<std::string> said;
    for (const Claimed& claimed : support::AwaitAll(ClaimsOf(instance, keys), [&] { held.reset(); })) {
      said.push_back(SaidOf(claimed));
    }
    return said;
  }
  std::string Rows() const {
    std::string rows;
    for (const auto& row :
         dbs->QueryContacts("SELECT chat, message_id, received_at IS NOT NULL FROM deliveries ORDER BY chat, message_id")) {
      rows += *row[0] + " " + *row[1] + " " + *row[2] + "\n";
    }
    return rows;
  }

  std::unique_ptr<support::Databases> dbs;
};

TEST_F(DeliveriesTable, ClaimsMadeAtOnceAnswerAsOneAfterAnother) {
  auto one = NewInstance();
  auto two = NewInstance();
  ASSERT_EQ(SaidOf(support::Await(two->table.Claim("9@s", "KNOWN"))), "first");

  // Repeats within the moment, and one that only the database knows.
  const struct {
    ClaimKey key;
    std::string said;
  } cases[] = {
      {{"1@s", "A"}, "first"},  {{"1@s", "B"}, "first"},  {{"1@s", "A"}, "repeat"}, {{"2@s", "A"}, "first"},
      {{"9@s", "KNOWN"}, "repeat"}, {{"1@s", "B"}, "repeat"}, {{"1@s", "A"}, "repeat"}, {{"2@s", "B"}, "first"},
      // The same bytes split otherwise between chat and ID are another message.
      {{"1@s2", "@s"}, "first"},    {{"1@", "s2@s"}, "first"},
  };
  std::vector<ClaimKey> keys;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    keys.push_back(c.key);
    expected.push_back(c.said);
  }
  EXPECT_EQ(AtOnce(*one, keys), expected);
  EXPECT_EQ(Rows(), "1@ s2@s 1\n1@s A 1\n1@s B 1\n1@s2 @s 1\n2@s A 1\n2@s B 1\n9@s KNOWN 1\n");
}

TEST_F(DeliveriesTable, TwoInstancesRacingForTheSameMessagesClaimEachOnce) {
  auto one = NewInstance();
  auto two = NewInstance();
  // Both take 70 messages at the same moment, 40 of them the same ones, in
  // opposite orders; batches of up to 64 rows each.
  std::vector<ClaimKey> ones, twos;
  for (int i = 0; i < 70; ++i) ones.push_back({"chat@s", "M" + std::to_string(i)});
  for (int i = 99; i >= 30; --i) twos.push_back({"chat@s", "M" + std::to_string(i)});
  std::vector<boost::asio::awaitable<Claimed>> claims = ClaimsOf(*one, ones);
  for (auto& claim : ClaimsOf(*two, twos)) claims.push_back(std::move(claim));

  support::HeldInserts held(dbs->ContactsDsn(), "deliveries");
  const std::vector<Claimed> claimed = support::AwaitAll(std::move(claims), [&] { held.Release(); });

  std::map<std::string, std::vector<std::string>> by_message;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    const ClaimKey& key = i < ones.size() ? ones[i] : twos[i - ones.size()];
    by_message[key.id].push_back(SaidOf(claimed[i]));
  }
  ASSERT_EQ(by_message.size(), 100u);
  for (const auto& [id, said] : by_message) {
    const int number = std::stoi(id.substr(1));
    const bool both = number >= 30 && number < 70;
    if (both) {
      EXPECT_TRUE((said == std::vector<std::string>{"first", "repeat"} ||
                   said == std::vector<std::string>{"repeat", "first"}))
          << id << ": " << ::testing::PrintToString(said);
    } else {
      EXPECT_EQ(said, std::vector<std::string>{"first"}) << id;
    }
  }
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*), COUNT(DISTINCT message_id) FROM deliveries"),
            (support::DbTable{{"100", "100"}}));
}

// A batch the database refuses or cannot answer: each claim gets its own
// answer or the failure, and none is taken for a repeat it is not.
TEST_F(DeliveriesTable, ABatchTheDatabaseFailsAnswersEachClaim) {
  const std::string too_long(300, 'x');
  const struct {
    const char* name;
    void (*prepare)(const support::Databases&);
    std::vector<ClaimKey> keys;
    std::vector<std::string> said;  // an error by the start of its message
    const char* rows;
  } cases[] = {
      {"one ID longer than its column", nullptr,
       {{"1@s", "A"}, {"1@s", too_long}, {"1@s", "B"}},
       {"first", "Error 1406 (22001): Data too long for column 'message_id'", "first"},
       "1@s A 1\n1@s B 1\n"},
      {"no table", [](const support::Databases& dbs) { dbs.ExecContacts("DROP TABLE deliveries"); },
       {{"1@s", "A"}, {"1@s", "B"}, {"2@s", "A"}, {"2@s", "B"}, {"3@s", "A"}, {"3@s", "B"}},
       std::vector<std::string>(6, "Error 1146 (42S02): Table '"),
       nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    auto one = NewInstance();
    if (c.prepare != nullptr) c.prepare(*dbs);
    // Without a table nothing holds the claims back: most still meet in
    // the writer while its first statement is on its way.
    const std::vector<std::string> said = AtOnce(*one, c.keys, c.prepare == nullptr);
    ASSERT_EQ(said.size(), c.said.size()) << c.name;
    for (std::size_t i = 0; i < said.size(); ++i) {
      EXPECT_EQ(said[i].rfind(c.said[i], 0), 0u) << c.name << ", claim " << i << ": " << said[i];
    }
    if (c.rows != nullptr) {
      EXPECT_EQ(Rows(), c.rows) << c.name;
    }
  }
}

TEST(DeliveriesTableOutOfReach, EveryClaimOfAFrozenOrAbsentDatabaseFailsAndNoneIsARepeat) {
  auto server = support::MariaDb::StartPrivate();
  const auto dbs = server->NewDatabases();
  ClaimingInstance frozen(dbs->ContactsDsn("timeout=2s&readTimeout=2s&writeTimeout=2s"));
  ASSERT_TRUE(support::Await(frozen.table.Create()));
  ASSERT_EQ(SaidOf(support::Await(frozen.table.Claim("0@s", "FIRST"))), "first");  // a connection in the pool
  ClaimingInstance absent("velomar_book:pw@tcp(127.0.0.1:1)/contactos?timeout=2s");

  std::vector<ClaimKey> keys;
  for (int i = 0; i < 12; ++i) keys.push_back({std::to_string(i % 3) + "@s", "M" + std::to_string(i)});
  server->Pause();
  std::vector<boost::asio::awaitable<Claimed>> claims = ClaimsOf(frozen, keys);
  for (auto& claim : ClaimsOf(absent, keys)) claims.push_back(std::move(claim));
  const std::vector<Claimed> claimed = support::AwaitAll(std::move(claims));
  server->Resume();

  for (std::size_t i = 0; i < claimed.size(); ++i) {
    const bool from_frozen = i < keys.size();
    ASSERT_FALSE(claimed[i]) << (from_frozen ? "frozen, " : "absent, ") << keys[i % keys.size()].id << ": "
                             << SaidOf(claimed[i]);
    const std::string message = claimed[i].error().Message();
    EXPECT_EQ(message.rfind(from_frozen ? "Error 20" : "Error 2002 (HY000): Can't connect to server", 0), 0u)
        << message;
  }
  // Back again: the table answers as before.
  EXPECT_EQ(SaidOf(support::Await(frozen.table.Claim("0@s", "FIRST"))), "repeat");
  EXPECT_EQ(SaidOf(support::Await(frozen.table.Claim("0@s", "AFTER"))), "first");
}

}  // namespace
