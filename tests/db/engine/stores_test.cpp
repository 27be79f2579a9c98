// The engine commands' stores against a real MariaDB: the pending command
// taken once by SIs racing on separate handles (instances sharing the
// database), replaced by a later ask, past its window; the audit rows and
// the rate count; the owner and position lookup.
#include "engine/stores.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/mysql/database.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"

namespace {

using namespace std::chrono_literals;

// One running instance as the database sees it: its own handle with both stores on it. The handle
// must be declared before the stores, since members are initialised in that order and both stores
// are built from it.
struct Instance {
  explicit Instance(const std::string& dsn) : db(platform::mysql::DB::Open(dsn).first), pending(db), audit(db) {}
  platform::mysql::Database db;
  engine::PendingStore pending;
  engine::AuditStore audit;
};

// The tables are created once, through the first instance. Further instances on the same DSN find
// them there.
class EngineStores : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = support::SharedMariaDb().NewDatabases();
    one = std::make_unique<Instance>(dbs->ContactsDsn());
    ASSERT_TRUE(support::Await(one->pending.Create()));
    ASSERT_TRUE(support::Await(one->audit.Create()));
  }
  // Chat, user and device name are the same for each ask, so tests tell two asks apart by device
  // and type.
  static engine::Pending Asked(std::int64_t device, engine::Type type) {
    return {.chat = "1@s.whatsapp.net",
            .phone = "1",
            .user_id = 5,
            .device_id = device,
            .device_name = "Camion",
            .type = type};
  }

  // Declared before the instance, so the instance's handle closes before the databases go.
  std::unique_ptr<support::Databases> dbs;
  std::unique_ptr<Instance> one;
};

// Six handles take at the same moment, over five rounds. Each round puts one command, so exactly
// one take may find it.
TEST_F(EngineStores, OneOfManyRacingSIsTakesThePendingCommand) {
  std::vector<std::unique_ptr<Instance>> instances;
  for (int i = 0; i < 6; ++i) instances.push_back(std::make_unique<Instance>(dbs->ContactsDsn()));
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(support::Await(one->pending.Put(Asked(12, engine::Type::kStop), 60s)));
    std::vector<std::future<engine::Claim>> claims;
    for (auto& instance : instances) {
      // The async policy gives each take its own thread. Under the default policy the takes could
      // be deferred until get() and run one after another, with no race at all.
      claims.push_back(std::async(std::launch::async, [&instance] {
        return support::Await(instance->pending.Take("1@s.whatsapp.net")).value();
      }));
    }
    int live = 0;
    for (auto& claim : claims) {
      // Waits for the take and rethrows what it threw, such as value() on a database error. Since
      // all claims are collected here, no take of this round is left to catch the next round's
      // command.
      const engine::Claim c = claim.get();
      if (c.kind == engine::Claim::kLive) {
        ++live;
        EXPECT_EQ(c.pending.device_id, 12);
        EXPECT_EQ(c.pending.user_id, 5);
        EXPECT_EQ(c.pending.device_name, "Camion");
        EXPECT_EQ(c.pending.type, engine::Type::kStop);
      } else {
        // A loser sees the same as if nothing had been asked, not an error or an expired command.
        EXPECT_EQ(c.kind, engine::Claim::kNone);
      }
    }
    EXPECT_EQ(live, 1) << "round " << round;
  }
}

TEST_F(EngineStores, ALaterAskReplacesAndTheWindowEnds) {
  ASSERT_TRUE(support::Await(one->pending.Put(Asked(12, engine::Type::kStop), 60s)));
  ASSERT_TRUE(support::Await(one->pending.Put(Asked(13, engine::Type::kResume), 60s)));
  auto claim = support::Await(one->pending.Take("1@s.whatsapp.net")).value();
  EXPECT_EQ(claim.kind, engine::Claim::kLive);
  EXPECT_EQ(claim.pending.device_id, 13);
  EXPECT_EQ(claim.pending.type, engine::Type::kResume);
  // The first take removed the command, and the replaced ask for device 12 does not come back
  // behind it.
  EXPECT_EQ(support::Await(one->pending.Take("1@s.whatsapp.net")).value().kind, engine::Claim::kNone);

  ASSERT_TRUE(support::Await(one->pending.Put(Asked(12, engine::Type::kStop), 1s)));
  std::this_thread::sleep_for(1100ms);
  claim = support::Await(one->pending.Take("1@s.whatsapp.net")).value();
  // An expired command is still handed over with its details, and taking it uses it up: the next
  // take finds nothing.
  EXPECT_EQ(claim.kind, engine::Claim::kExpired);
  EXPECT_EQ(claim.pending.device_id, 12);
  EXPECT_EQ(support::Await(one->pending.Take("1@s.whatsapp.net")).value().kind, engine::Claim::kNone);
  // Another chat's command is not this chat's.
  ASSERT_TRUE(support::Await(one->pending.Put(Asked(12, engine::Type::kStop), 60s)));
  EXPECT_EQ(support::Await(one->pending.Take("2@s.whatsapp.net")).value().kind, engine::Claim::kNone);
}

TEST_F(EngineStores, AuditRowsAndTheRateCount) {
  const std::string chat = "1@s.whatsapp.net";
  // The order counts, as the checks below pick rows by position: index 1 is the refusal of a
  // non-owner, index 5 the sent command.
  const engine::Outcome outcomes[] = {engine::Outcome::kAsked,           engine::Outcome::kRefusedNotOwner,
                                      engine::Outcome::kRefusedMoving,   engine::Outcome::kRefusedRate,
                                      engine::Outcome::kConfirmed,       engine::Outcome::kSent};
  for (const auto outcome : outcomes) {
    // The user is left empty only for the non-owner, and the HTTP status is set only for the sent
    // command, so both optional columns are tried with and without a value.
    engine::AuditRow row{.chat = chat,
                         .phone = "18095550001",
                         .user_id = outcome == engine::Outcome::kRefusedNotOwner ? std::nullopt : std::optional(5L),
                         .device_id = 12,
                         .type = engine::Type::kStop,
                         .outcome = outcome,
                         .http_status = outcome == engine::Outcome::kSent ? std::optional(200) : std::nullopt};
    ASSERT_TRUE(support::Await(one->audit.Record(row)));
  }
  // An hour-old request no longer counts.
  dbs->ExecContacts("INSERT INTO engine_commands (decided_at, chat, phone, device_id, command, outcome) VALUES "
                    "(UTC_TIMESTAMP() - INTERVAL 61 MINUTE, '" + chat + "', '1', 12, 'engineStop', 'asked')");
  // Of the chat's seven rows three count: the one from 61 minutes ago is out, and so are three of
  // the six fresh ones, because not every outcome is a request.
  EXPECT_EQ(support::Await(one->audit.RecentRequests(chat)).value(), 3);
  EXPECT_EQ(support::Await(one->audit.RecentRequests("2@s.whatsapp.net")).value(), 0);
  // The limit leaves out the old row, which was inserted last. The fourth column is 1 when the
  // row's time, read as UTC, is less than a minute old.
  const auto rows = dbs->QueryContacts(
      "SELECT outcome, user_id, http_status, TIMESTAMPDIFF(SECOND, decided_at, UTC_TIMESTAMP()) < 60 "
      "FROM engine_commands ORDER BY id LIMIT 6");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1], (support::DbRow{"refused_not_owner", std::nullopt, std::nullopt, "1"}));
  EXPECT_EQ(rows[5], (support::DbRow{"sent", "5", "200", "1"}));
}

TEST_F(EngineStores, OwnerAndLastPosition) {
  // Users, devices and positions are in the tracking database, apart from the one with the stores'
  // tables, so this test opens its own handle.
  platform::mysql::Database tracking(platform::mysql::DB::Open(dbs->TrackingDsn()).first);
  const engine::DeviceFacts facts(tracking);
  dbs->ExecTracking(
      "INSERT INTO tc_users (id, name, phone) VALUES (1, 'Ana', '1'), (2, 'Luis', '2');"
      "INSERT INTO tc_devices (id, name, uniqueid, positionid) VALUES (12, 'Camion', 'A', 50), (13, 'Moto', 'B', NULL);"
      "INSERT INTO tc_user_device VALUES (1, 12), (1, 13);"
      "INSERT INTO tc_positions (id, deviceid, fixtime, speed) VALUES (50, 12, NOW() - INTERVAL 90 SECOND, 12.5)");
  const auto truck = support::Await(facts.Owned(1, 12)).value();
  ASSERT_TRUE(truck);
  EXPECT_EQ(truck->name, "Camion");
  ASSERT_TRUE(truck->position);
  EXPECT_EQ(truck->position->speed_knots, 12.5);
  // The fix was inserted as 90 seconds old; the margin of 5 covers the time between the insert and
  // the lookup.
  EXPECT_NEAR(static_cast<double>(truck->position->age_seconds), 90, 5);
  const auto moto = support::Await(facts.Owned(1, 13)).value();
  ASSERT_TRUE(moto);
  // The second device has a NULL position ID. It must still be found as owned, with only its
  // position empty.
  EXPECT_FALSE(moto->position);
  // Device 12 exists but is not linked to user 2, and device 99 does not exist. Both give an empty
  // result rather than an error, on which value() would throw.
  EXPECT_FALSE(support::Await(facts.Owned(2, 12)).value());
  EXPECT_FALSE(support::Await(facts.Owned(1, 99)).value());
}

}  // namespace
