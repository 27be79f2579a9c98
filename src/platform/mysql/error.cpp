// The MySQL error codes' categories and how codes meet conditions.
#include "platform/mysql/error.hpp"

#include <boost/system/errc.hpp>

#include <string>

#include "platform/error.hpp"
#include "platform/mysql/pool.hpp"

namespace platform::mysql {
namespace {

// Server error numbers that mean the server ended a lock wait.
constexpr int kDeadlock = 1213;         // ER_LOCK_DEADLOCK
constexpr int kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
constexpr int kLockNowait = 3572;       // ER_LOCK_NOWAIT

class CodeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql"; }
  std::string message(int value) const override {
    switch (value) {
      case static_cast<int>(Code::kNoRows): return "no rows in result set";
      case static_cast<int>(Code::kColumn): return "column cannot be read";
      case static_cast<int>(Code::kNotRun): return "query not run";
    }
    return "mysql error " + std::to_string(value);
  }
  // Gives a code its one default condition. A deadlock maps to the generic Boost condition, so
  // 1213 compares equal to errc::resource_deadlock_would_occur; the lock waits 1205 and 3572 fall
  // through to kFailed, as does kNotRun.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    if (value == kDeadlock) return boost::system::errc::resource_deadlock_would_occur;
    if (value == static_cast<int>(Code::kNoRows)) return Errc::kNoRows;
    if (value == static_cast<int>(Code::kColumn)) return Errc::kColumn;
    return Errc::kFailed;
  }
  // Runs when a code is compared with a condition, and lets one code meet several. Code 1213 meets
  // its default resource_deadlock_would_occur in the first test, kFailed in the second and
  // kLockConflict in the third.
  bool equivalent(int value, const boost::system::error_condition& condition) const noexcept override {
    if (condition == default_error_condition(value)) return true;
    if (condition == Errc::kFailed) {
      // Decided by exclusion, because the default condition of 1213 is not kFailed and the first
      // test alone would miss it.
      return value != static_cast<int>(Code::kNoRows) && value != static_cast<int>(Code::kColumn);
    }
    if (condition == Errc::kLockConflict) {
      return value == kDeadlock || value == kLockWaitTimeout || value == kLockNowait;
    }
    return false;
  }
};

class Conditions : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql condition"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kNoRows: return "no rows in result set";
      case Errc::kColumn: return "column cannot be read";
      case Errc::kFailed: return "query failed";
      case Errc::kLockConflict: return "lock conflict";
    }
    return "unknown mysql condition";
  }
};

}  // namespace

// The function-local static is built on first use, thread-safely, and later calls return the same
// object. That matters because Boost tells categories without an id apart by their address.
const boost::system::error_category& Category() {
  static const CodeCategory kCategory;
  return kCategory;
}

bool StatementRefused(const Error& error) {
  const boost::system::error_code& kind = error.Kind();
  if (!error || kind.category() != Category()) return false;
  // Below 1000: the module's own codes (Code), none of them the server's.
  constexpr int kFirstServerNumber = 1000;
  return kind.value() >= kFirstServerNumber && !IsConnectionError(static_cast<unsigned>(kind.value()));
}

const boost::system::error_category& ConditionCategory() {
  static const Conditions kCategory;
  return kCategory;
}

}  // namespace platform::mysql
