// Phone digits and the index of registered phones, without a database.
#include "functions/phone_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "functions/phone.hpp"
#include "platform/mysql/error.hpp"

namespace {

using namespace std::chrono_literals;
using functions::PhoneIndex;

TEST(Phone, DigitsAndRecipient) {
  const struct {
    const char* phone;
    const char* digits;
    const char* recipient;
  } cases[] = {
      {"18095553300", "18095553300", "18095553300"},
      {"+1 809-555-3300", "18095553300", "18095553300"},
      {"1 (809) 555 3300", "18095553300", "18095553300"},
      {"+1.809.555.3300 ext", "18095553300", "18095553300"},
      {"\xef\xbc\x91" "809", "809", "809"},  // a full-width digit is not a digit here
      {"", "", ""},
      {"n/a", "", "n/a"},  // no digits: the phone as stored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(functions::PhoneDigits(c.phone), c.digits) << c.phone;
    EXPECT_EQ(functions::PhoneRecipient(c.phone), c.recipient) << c.phone;
  }
}

// A clock the test moves, and a loader that counts its reads.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  int reads = 0;
  bool fail = false;
  std::vector<PhoneIndex::Entry> rows = {{"18095553300", 9}, {"18095550001", 1}, {"18095553300", 7}};
  PhoneIndex index{[this]() -> platform::Result<std::vector<PhoneIndex::Entry>> {
                     ++reads;
                     if (fail) return platform::Error("database down", platform::mysql::ServerCode(2002));
                     return rows;
                   },
                   60s, [this] { return now; }};
};

TEST(PhoneIndex, IdsLowestFirstReadOncePerAge) {
  Fixture f;
  EXPECT_EQ(f.index.Ids("18095553300").value(), (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(f.index.Ids("18095550001").value(), std::vector<std::int64_t>{1});
  EXPECT_TRUE(f.index.Ids("1809555").value().empty());
  EXPECT_EQ(f.reads, 1);

  // Young enough: a user added meanwhile is not seen yet.
  f.rows.push_back({"18095559999", 12});
  f.now += 59s;
  EXPECT_TRUE(f.index.Ids("18095559999").value().empty());
  EXPECT_EQ(f.reads, 1);
  f.now += 1s;
  EXPECT_EQ(f.index.Ids("18095559999").value(), std::vector<std::int64_t>{12});
  EXPECT_EQ(f.reads, 2);
}

TEST(PhoneIndex, FailedReadUsesTheIndexThereIs) {
  Fixture f;
  f.fail = true;
  EXPECT_EQ(f.index.Ids("18095553300").error().Message(), "database down");
  f.fail = false;
  EXPECT_EQ(f.index.Ids("18095553300").value(), (std::vector<std::int64_t>{7, 9}));
  // Older than its age and the database down: the old index answers, and
  // the next lookup tries the read again.
  f.fail = true;
  f.now += 61s;
  EXPECT_EQ(f.index.Ids("18095550001").value(), std::vector<std::int64_t>{1});
  EXPECT_EQ(f.index.Ids("18095550001").value(), std::vector<std::int64_t>{1});
  EXPECT_EQ(f.reads, 4);
}

}  // namespace
