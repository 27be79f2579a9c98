// The redelivery guard against a real MariaDB: guards built on one database
// stand for instances sharing it. What the gateway sees is covered by the
// process tests; here the calls a stop will make, and the records' bounds.
#include "delivery/guard.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/mysql/database.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
using delivery::DeliveryKey;

// One instance of the service's guard on the database: its own handle, as
// an instance has.
struct Instance {
  explicit Instance(const std::string& dsn)
      : db(platform::mysql::DB::Open(dsn).first), table(db), housekeeper(table, 24h), guard(table, housekeeper, 24h) {}
  platform::mysql::Database db;
  delivery::DeliveriesTable table;
  delivery::Housekeeper housekeeper;
  delivery::RedeliveryGuard guard;
};

class Guard : public ::testing::Test {
 protected:
  void SetUp() override { dbs = support::SharedMariaDb().NewDatabases(); }
  // A new instance of the service on the database.
  std::unique_ptr<Instance> NewInstance() {
    auto instance = std::make_unique<Instance>(dbs->ContactsDsn());
    support::StdoutCapture quiet;
    support::Await(instance->guard.Start());
    return instance;
  }
  // A delivery as the webhook makes it: admitted here, then claimed.
  static bool Deliver(Instance& instance, const DeliveryKey& key) {
    return instance.guard.AdmitHere(key) && support::Await(instance.guard.Claim(key));
  }
  std::string Rows() const {
    std::string rows;
    for (const auto& row : dbs->QueryContacts("SELECT chat, message_id FROM deliveries ORDER BY id")) {
      rows += *row[0] + " " + *row[1] + "\n";
    }
    return rows;
  }

  std::unique_ptr<support::Databases> dbs;
};

TEST_F(Guard, ForgetUnfinishedLetsOnlyTheCutDeliveriesRunAgain) {
  auto one = NewInstance();
  ASSERT_TRUE(one->guard.Shared());
  const DeliveryKey finished{"1@s", "A"}, cut{"1@s", "B"}, elsewhere{"2@s", "C"};
  ASSERT_TRUE(Deliver(*one, finished));
  one->guard.Finish(finished);
  ASSERT_TRUE(Deliver(*one, cut));

  auto two = NewInstance();
  ASSERT_TRUE(Deliver(*two, elsewhere));
  EXPECT_FALSE(Deliver(*two, cut)) << "running on the other instance";

  // The first instance stops while `cut` still runs.
  support::Await(one->guard.ForgetUnfinished());
  EXPECT_EQ(Rows(), "1@s A\n2@s C\n") << "the other instance's running delivery stays";
  auto three = NewInstance();
  EXPECT_TRUE(Deliver(*three, cut));
  EXPECT_FALSE(Deliver(*three, finished));
  EXPECT_FALSE(Deliver(*three, elsewhere));
}

TEST_F(Guard, KeysTooLongForTheTableAreGuardedInTheProcess) {
  auto one = NewInstance();
  const DeliveryKey long_id{"1@s", std::string(256, 'x')};
  EXPECT_TRUE(Deliver(*one, long_id));
  EXPECT_FALSE(Deliver(*one, long_id));
  EXPECT_EQ(Rows(), "");
  const DeliveryKey longest{std::string(255, 'c'), std::string(255, 'i')};
  EXPECT_TRUE(Deliver(*one, longest));
  EXPECT_FALSE(Deliver(*NewInstance(), longest));
}

TEST_F(Guard, ADatabaseThatFailsLeavesTheProcessRecordInCharge) {
  auto one = NewInstance();
  const DeliveryKey before{"1@s", "A"}, during{"1@s", "B"};
  ASSERT_TRUE(Deliver(*one, before));
  dbs->ExecContacts("DROP TABLE deliveries");
  support::StdoutCapture capture;
  const bool first = Deliver(*one, during);
  const bool again = Deliver(*one, during);
  const bool earlier = Deliver(*one, before);
  const std::string out = capture.Stop();
  EXPECT_TRUE(first);
  EXPECT_FALSE(again);
  EXPECT_FALSE(earlier);
  EXPECT_FALSE(one->guard.Shared());
  EXPECT_EQ(out.rfind("Deliveries table not usable, repeated deliveries are caught within this process only: Error 1146 ", 0), 0u)
      << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line\n" << out;
}

}  // namespace
