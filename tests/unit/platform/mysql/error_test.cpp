// How the MySQL error codes meet the conditions callers test for.
#include "platform/mysql/error.hpp"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

namespace {

using platform::mysql::Errc;

// Compares error codes with the conditions callers test for, using == as they would. A code can
// meet several conditions at once: the lock errors are both failures and lock conflicts, and 1213
// is also a deadlock. Each row states the outcome for all five conditions, so a code that meets
// one too many fails as well.
TEST(MysqlError, CodesMeetTheirConditions) {
  const struct {
    const char* what;
    boost::system::error_code code;
    bool no_rows, column, failed, lock_conflict, deadlock;
  } cases[] = {
      {"no rows", platform::mysql::Code::kNoRows, true, false, false, false, false},
      {"a column", platform::mysql::Code::kColumn, false, true, false, false, false},
      {"not run", platform::mysql::Code::kNotRun, false, false, true, false, false},
      {"deadlock", platform::mysql::ServerCode(1213), false, false, true, true, true},
      {"lock wait timeout", platform::mysql::ServerCode(1205), false, false, true, true, false},
      {"lock nowait", platform::mysql::ServerCode(3572), false, false, true, true, false},
      {"access denied", platform::mysql::ServerCode(1045), false, false, true, false, false},
      {"connection lost", platform::mysql::ServerCode(2013), false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code == Errc::kNoRows, c.no_rows);
    EXPECT_EQ(c.code == Errc::kColumn, c.column);
    EXPECT_EQ(c.code == Errc::kFailed, c.failed);
    EXPECT_EQ(c.code == Errc::kLockConflict, c.lock_conflict);
    // The deadlock is tested through Boost's generic condition, not an Errc. Codes 1205 and 3572
    // are lock conflicts too, yet must not equal it.
    EXPECT_EQ(c.code == boost::system::errc::resource_deadlock_would_occur, c.deadlock);
  }
}

}  // namespace
