// The tracking store: recognise a user by phone number, list the user's
// devices and read the coordinates of a position, all from the tracking
// platform's database (read-only). A cheap class around the database's
// connection pool, built once in main and shared by the threads that run
// its lookups.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/mysql/db.hpp"

namespace functions {

// A tracking-platform user. An empty Phone means "not registered".
struct Usuario {
  std::int64_t ID = 0;
  std::string Name;
  std::string Phone;
};

// A tracked device; PositionId is the tc_positions row of its location.
struct Devices {
  std::string Name;
  std::int64_t Uniqueid = 0;
  std::string Lastupdate;
  std::int64_t ID = 0;
  std::int64_t PositionId = 0;
};

struct Coordenadas {
  std::string Latt;
  std::string Lott;
};

// Each lookup prints its error and tells "nothing there" from "could not
// ask": no row, or a row that cannot be read whole, is an answer (the
// record as far as read); a query that failed (database unreachable, stuck
// or refusing it) comes back as an error of kind platform::mysql::Errc::
// kFailed, so that nobody is told a definite answer the database never gave.
template <class T>
using Lookup = boost::system::result<T>;

// Error policy: nothing throws; each lookup prints its error and returns
// either the answer or, when the query could not run, the error kind above.
class Tracking {
 public:
  // db: the tracking database's handle (an empty handle fails every lookup).
  explicit Tracking(platform::mysql::DB db) : db_(std::move(db)) {}

  // The user whose phone is phone; fields not read stay 0 or empty (the
  // error is printed, e.g. "sql: no rows in result set").
  Lookup<Usuario> GetUserData(const std::string& phone) const;

  // The devices linked to the user, in the order the database returns them;
  // a device whose row cannot be read whole is listed with the fields read
  // so far.
  Lookup<std::vector<Devices>> GetDispositivos(long long user_id) const;

  // (found, latitude, longitude) of the position. found is true only when
  // both coordinates were read; otherwise the texts are as far as read.
  Lookup<std::tuple<bool, std::string, std::string>> GetPositions(long long position_id) const;

 private:
  platform::mysql::DB db_;
};

}  // namespace functions
