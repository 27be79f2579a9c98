// The redelivery guard against a real MariaDB: guards built on one database
// stand for instances sharing it. What the gateway sees is covered by the
// process tests; here the calls a stop will make, and the records' bounds.
#include "routes/bot/redelivery.hpp"

#include <gtest/gtest.h>

#include "support/mariadb.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
using routes::DeliveryKey;
using routes::RedeliveryGuard;

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = support::SharedMariaDb().NewDatabases();
    db = platform::mysql::DB::Open(dbs->ContactsDsn()).first;
  }
  // A new instance of the service on the database.
  std::unique_ptr<RedeliveryGuard> Instance() {
    auto guard = std::make_unique<RedeliveryGuard>(db, 24h);
    support::StdoutCapture quiet;
    guard->Start();
    return guard;
  }
  // A delivery as the webhook makes it: admitted here, then claimed.
  static bool Deliver(RedeliveryGuard& guard, const DeliveryKey& key) {
    return guard.AdmitHere(key) && guard.Claim(key);
  }
  std::string Rows() const {
    std::string rows;
    for (const auto& row : dbs->QueryContacts("SELECT chat, message_id FROM deliveries ORDER BY id")) {
      rows += *row[0] + " " + *row[1] + "\n";
    }
    return rows;
  }

  std::unique_ptr<support::Databases> dbs;
  platform::mysql::DB db;
};

TEST_F(Guard, ForgetUnfinishedLetsOnlyTheCutDeliveriesRunAgain) {
  auto one = Instance();
  ASSERT_TRUE(one->Shared());
  const DeliveryKey finished{"1@s", "A"}, cut{"1@s", "B"}, elsewhere{"2@s", "C"};
  ASSERT_TRUE(Deliver(*one, finished));
  one->Finish(finished);
  ASSERT_TRUE(Deliver(*one, cut));

  auto two = Instance();
  ASSERT_TRUE(Deliver(*two, elsewhere));
  EXPECT_FALSE(Deliver(*two, cut)) << "running on the other instance";

  // The first instance stops while `cut` still runs.
  one->ForgetUnfinished();
  EXPECT_EQ(Rows(), "1@s A\n2@s C\n") << "the other instance's running delivery stays";
  auto three = Instance();
  EXPECT_TRUE(Deliver(*three, cut));
  EXPECT_FALSE(Deliver(*three, finished));
  EXPECT_FALSE(Deliver(*three, elsewhere));
}

TEST_F(Guard, KeysTooLongForTheTableAreGuardedInTheProcess) {
  auto one = Instance();
  const DeliveryKey long_id{"1@s", std::string(256, 'x')};
  EXPECT_TRUE(Deliver(*one, long_id));
  EXPECT_FALSE(Deliver(*one, long_id));
  EXPECT_EQ(Rows(), "");
  const DeliveryKey longest{std::string(255, 'c'), std::string(255, 'i')};
  EXPECT_TRUE(Deliver(*one, longest));
  EXPECT_FALSE(Deliver(*Instance(), longest));
}

TEST_F(Guard, ADatabaseThatFailsLeavesTheProcessRecordInCharge) {
  auto one = Instance();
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
  EXPECT_FALSE(one->Shared());
  EXPECT_EQ(out.rfind("Deliveries table not usable, repeated deliveries are caught within this process only: Error 1146 ", 0), 0u)
      << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line\n" << out;
}

}  // namespace
