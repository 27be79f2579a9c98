// The tracking store: recognise a user by phone number, list the user's
// devices and read the coordinates of a position, all from the tracking
// platform's database (read-only). Built once on the tracking database;
// each lookup is awaited and runs on that database's threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/mysql/database.hpp"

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
// or refusing it) comes back as its error, of condition
// platform::mysql::Errc::kFailed, so that nobody is told a definite answer
// the database never gave. Otherwise the stores' error policy
// (platform/mysql/database.hpp).
template <class T>
using Lookup = platform::Result<T>;

template <class T>
using Awaited = boost::asio::awaitable<T>;

class Tracking {
 public:
  // db: the tracking database (an empty handle fails every lookup); it
  // outlives the store.
  explicit Tracking(const platform::mysql::Database& db) : db_(db) {}

  // The user whose phone is phone; fields not read stay 0 or empty (the
  // error is printed, e.g. "sql: no rows in result set").
  Awaited<Lookup<Usuario>> GetUserData(std::string phone) const;

  // The devices linked to the user, in the order the database returns them;
  // a device whose row cannot be read whole is listed with the fields read
  // so far.
  Awaited<Lookup<std::vector<Devices>>> GetDispositivos(long long user_id) const;

  // (found, latitude, longitude) of the position. found is true only when
  // both coordinates were read; otherwise the texts are as far as read.
  Awaited<Lookup<std::tuple<bool, std::string, std::string>>> GetPositions(long long position_id) const;

 private:
  const platform::mysql::Database& db_;
};

}  // namespace functions
