// The tracking queries against a real MariaDB holding the tracking layout.
#include "functions/functions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "platform/mysql/database.hpp"
#include "platform/mysql/error.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"
#include "support/stdout_capture.hpp"

namespace {

// The tracking database the store under test reads, and the store.
std::unique_ptr<platform::mysql::Database> tracking_db;
// Constructed from *tracking_db, so TearDown() and Use() both reset this store before they let go
// of the database beneath it.
std::unique_ptr<functions::Tracking> tracking;

using functions::Devices;
using functions::Usuario;

// Users, devices and positions covering the rows the queries must cope
// with: missing or NULL values, a uniqueid that is no number, shared phones.
constexpr const char* kRows = R"sql(
INSERT INTO tc_users (id, name, email, phone) VALUES
  (1, 'Ana Pérez', 'ana@example.com', '18095550101'),
  (2, 'Beto', 'beto@example.com', '18095550102'),
  (3, NULL, 'sin-nombre@example.com', '18095550103'),
  (4, 'Primero', 'uno@example.com', '18095550104'),
  (5, 'Segundo', 'dos@example.com', '18095550104');
INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES
  (10, 'Camion 1', '359710049095312', '2023-05-01 12:34:56', 100),
  (11, 'Moto', 'AB-12', '2023-05-02 01:02:03', 101),
  (12, 'Sin fecha', '777', NULL, 102),
  (13, 'Sin posicion', '888', '2023-05-03 00:00:00', NULL),
  (14, 'Nunca', '999', '0000-00-00 00:00:00', 103),
  (20, 'De otro', '1000', '2023-05-04 00:00:00', 100);
INSERT INTO tc_user_device (userid, deviceid) VALUES
  (1, 10), (1, 11), (1, 12), (1, 13), (1, 14), (4, 20);
INSERT INTO tc_positions (id, deviceid, latitude, longitude) VALUES
  (100, 10, 18.4861, -69.9),
  (101, 11, 0.00005, 0),
  (102, 12, NULL, -70.1),
  (103, 14, 18.5, NULL);
)sql";

// SetUp() takes databases from NewDatabases() and loads kRows again for each test, so a test may
// change the tables, as FractionalSecondsFollowTheColumn does, without the next one depending on
// it.
class TrackingQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    databases_ = support::SharedMariaDb().NewDatabases();
    databases_->ExecTracking(kRows);
    Use(databases_->TrackingDsn());
  }
  // The store and its database live in namespace variables, not in the fixture, so they would
  // outlast it. Resetting them here closes them while databases_ still exists, since the fixture's
  // members are destroyed only after TearDown().
  void TearDown() override {
    tracking.reset();
    tracking_db.reset();
  }

  // Points the store at another connection string; a test may call it again after SetUp() has run.
  // Only the handle from DB::Open() is kept and its error is dropped, so a malformed string does
  // not stop the test here: it shows later, in what each lookup returns and prints.
  static void Use(const std::string& dsn) {
    tracking.reset();
    tracking_db = std::make_unique<platform::mysql::Database>(platform::mysql::DB::Open(dsn).first);
    tracking = std::make_unique<functions::Tracking>(*tracking_db);
  }

  std::unique_ptr<support::Databases> databases_;
};

// What the call prints; the capture ends before any check reports.
template <class F>
std::string Printed(F&& call) {
  // The return value is the captured text, so the call hands its own results out through variables
  // its lambda captures by reference.
  support::StdoutCapture out;
  call();
  return out.Text();
}

// Each case calls value(), even those that print an error: a missing row or a NULL column still
// gives a Usuario, with whatever was not read left at 0 or empty. Only the printed line tells the
// two apart from a full read.
TEST_F(TrackingQueries, GetUserDataByPhone) {
  const struct {
    const char* phone;
    Usuario user;
    const char* printed;
  } cases[] = {
      {"18095550101", {1, "Ana Pérez", "18095550101"}, ""},
      {"18095550199", {0, "", ""}, "sql: no rows in result set\n"},
      // A NULL name stops the read: ID only, so the user counts as unregistered.
      {"18095550103", {3, "", ""}, "sql: column \"name\": value is NULL\n"},
      // Two users with one phone: the first row returned.
      {"18095550104", {4, "Primero", "18095550104"}, ""},
      // The phone is a bound value, never part of the statement.
      {"' OR '1'='1", {0, "", ""}, "sql: no rows in result set\n"},
      {"", {0, "", ""}, "sql: no rows in result set\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    Usuario user;
    const std::string printed = Printed([&] { user = support::Await(tracking->GetUserData(c.phone)).value(); });
    EXPECT_EQ(user.ID, c.user.ID);
    EXPECT_EQ(user.Name, c.user.Name);
    EXPECT_EQ(user.Phone, c.user.Phone);
    EXPECT_EQ(printed, c.printed);
  }
}

// Columns are read in the order they are printed: name, uniqueid, lastupdate, id, positionid. The
// first one that fails ends that row, and later fields keep their defaults. Device 12 has a NULL
// lastupdate, so its id stays 0 although the table has one; device 13 fails only at positionid, so
// its id 13 is there.
TEST_F(TrackingQueries, GetDispositivosListsEveryLinkedDeviceAsFarAsRead) {
  std::vector<Devices> list;
  const std::string printed = Printed([&] { list = support::Await(tracking->GetDispositivos(1)).value(); });
  // A row that fails part way stays in the list: three of the five do here. Device 20 is linked to
  // user 4 and must not appear.
  ASSERT_EQ(list.size(), 5u);
  // Row errors come first, as the rows are read before the summary is printed. The double space in
  // "{Moto 0  0 0}" is the empty lastupdate between uniqueid 0 and id 0.
  EXPECT_EQ(printed,
            "sql: column \"uniqueid\": \"AB-12\" is not a decimal integer in the 64-bit signed range\n"
            "sql: column \"lastupdate\": value is NULL\n"
            "sql: column \"positionid\": value is NULL\n"
            "Slice  -> [{Camion 1 359710049095312 2023-05-01 12:34:56 10 100} {Moto 0  0 0} "
            "{Sin fecha 777  0 0} {Sin posicion 888 2023-05-03 00:00:00 13 0} "
            "{Nunca 999 0000-00-00 00:00:00 14 103}]\n"
            "Lentgh -> 5\n"
            "{Camion 1 359710049095312 2023-05-01 12:34:56 10 100}\n"
            "{Moto 0  0 0}\n"
            "{Sin fecha 777  0 0}\n"
            "{Sin posicion 888 2023-05-03 00:00:00 13 0}\n"
            "{Nunca 999 0000-00-00 00:00:00 14 103}\n");
}

TEST_F(TrackingQueries, GetDispositivosOfUserWithoutDevices) {
  std::vector<Devices> none, unknown_user;
  const std::string printed = Printed([&] {
    // User 2 exists without links and 404 does not exist at all; both give an empty list and print
    // no error line.
    none = support::Await(tracking->GetDispositivos(2)).value();
    unknown_user = support::Await(tracking->GetDispositivos(404)).value();
  });
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(unknown_user.empty());
  EXPECT_EQ(printed, "Slice  -> []\nLentgh -> 0\nSlice  -> []\nLentgh -> 0\n");
}

TEST_F(TrackingQueries, FractionalSecondsFollowTheColumn) {
  // The column now keeps three decimals, so the text has three even when the stored value had
  // none: 12:34:57 reads back as 12:34:57.000.
  databases_->ExecTracking(
      "ALTER TABLE tc_devices MODIFY lastupdate TIMESTAMP(3) NULL;"
      "UPDATE tc_devices SET lastupdate = '2023-05-01 12:34:56.789' WHERE id = 10;"
      "UPDATE tc_devices SET lastupdate = '2023-05-01 12:34:57' WHERE id = 20");
  std::vector<Devices> first, second;
  // The returned text is dropped; Printed() only keeps the lookups' output away from the test's
  // own.
  Printed([&] {
    first = support::Await(tracking->GetDispositivos(1)).value();
    second = support::Await(tracking->GetDispositivos(4)).value();
  });
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Lastupdate, "2023-05-01 12:34:56.789");
  EXPECT_EQ(second[0].Lastupdate, "2023-05-01 12:34:57.000");
}

TEST_F(TrackingQueries, GetPositions) {
  const struct {
    long long id;
    // True only when both coordinates were read. Position 103 has latitude 18.5 and a NULL
    // longitude, so it is not found, yet the latitude already read is still returned.
    bool found;
    const char* latt;
    const char* lott;
    const char* error_line;
  } cases[] = {
      {100, true, "18.4861", "-69.9", ""},
      {101, true, "5e-05", "0", ""},
      {102, false, "", "", "sql: column \"latitude\": value is NULL\n"},
      {103, false, "18.5", "", "sql: column \"longitude\": value is NULL\n"},
      {999, false, "", "", "sql: no rows in result set\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::tuple<bool, std::string, std::string> result;
    // value() holds for id 999 too, since a missing position is an answer with found false, not a
    // failed lookup.
    const std::string printed = Printed([&] { result = support::Await(tracking->GetPositions(c.id)).value(); });
    const auto& [found, latt, lott] = result;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(latt, c.latt);
    EXPECT_EQ(lott, c.lott);
    // The error line falls between the id and the coordinates, which are printed even when empty.
    EXPECT_EQ(printed, "Este es el ID de la position  " + std::to_string(c.id) + "\n" +
                              c.error_line + "Latt -> " + c.latt + "\nLott -> " + c.lott + "\n");
  }
}

// A database that cannot be asked is no answer: each lookup prints the
// driver's error and fails, where "no rows" above is an answer.
TEST_F(TrackingQueries, UnreachableDatabaseFailsEveryLookup) {
  // Nothing is expected to listen on port 1, so connecting is refused at once; the timeout only
  // bounds the wait.
  Use("zel:secret@tcp(127.0.0.1:1)/tracking?timeout=5s");
  functions::Lookup<Usuario> user;
  functions::Lookup<std::vector<Devices>> list;
  functions::Lookup<std::tuple<bool, std::string, std::string>> position;
  const std::string text = Printed([&] {
    user = support::Await(tracking->GetUserData("18095550101"));
    list = support::Await(tracking->GetDispositivos(1));
    position = support::Await(tracking->GetPositions(100));
  });
  EXPECT_EQ(user.error().Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(list.error().Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(position.error().Kind(), platform::mysql::Errc::kFailed);
  // The system error number in brackets varies with the way of connecting.
  const std::string refused = "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (N)\n";
  // The pattern wants digits alone between the brackets, so a system error number becomes (N)
  // while (HY000) stays. The list and position lookups still print their usual lines, with empty
  // values, after the error.
  EXPECT_EQ(std::regex_replace(text, std::regex("\\(\\d+\\)"), "(N)"), refused + refused + "Slice  -> []\nLentgh -> 0\n" +
                      "Este es el ID de la position  100\n" + refused + "Latt -> \nLott -> \n");
}

TEST_F(TrackingQueries, NoHandleAfterMalformedConnectionString) {
  // The address lacks its closing bracket. The store is built all the same, and each lookup
  // repeats the parse error, which is why the line is expected twice.
  Use("zel:secret@tcp(127.0.0.1:3306/tracking");
  functions::Lookup<Usuario> user;
  functions::Lookup<std::vector<Devices>> list;
  const std::string printed = Printed([&] {
    user = support::Await(tracking->GetUserData("18095550101"));
    list = support::Await(tracking->GetDispositivos(1));
  });
  // The same kind as for an unreachable server, so a caller need not tell the two apart.
  EXPECT_EQ(user.error().Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(list.error().Kind(), platform::mysql::Errc::kFailed);
  EXPECT_EQ(printed,
            "invalid connection string: unclosed \"(\" in the address\n"
            "invalid connection string: unclosed \"(\" in the address\n"
            "Slice  -> []\nLentgh -> 0\n");
}

}  // namespace
