// Column values read from a real server through the binary protocol.
#include <gtest/gtest.h>

#include "platform/mysql/db.hpp"
#include "support/mariadb.hpp"

namespace {

using platform::mysql::DB;

// Each case gets a table of its own, named by its index, and the second loop uses the same index
// to read it back.
TEST(MysqlColumns, ValuesOfEachTypeReadAsText) {
  const struct {
    const char* type;
    const char* value;  // SQL literal
    const char* text;   // nullptr: the read fails
  } cases[] = {
      {"INT", "-7", "-7"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
      {"TINYINT(1)", "1", "1"},
      {"DOUBLE", "18.4861", "18.4861"},
      {"DOUBLE", "0.00005", "5e-05"},
      {"DOUBLE", "0", "0"},
      {"DOUBLE", "1234567", "1.234567e+06"},
      {"FLOAT", "18.4861", "18.4861"},
      {"DECIMAL(10,4)", "18.4861", "18.4861"},
      {"VARCHAR(64)", "'Pérez 🚚'", "Pérez 🚚"},
      {"MEDIUMTEXT", "REPEAT('x', 70000)", nullptr},  // checked by length below
      {"DATETIME", "'2023-05-01 12:34:56'", "2023-05-01 12:34:56"},
      {"DATETIME(6)", "'2023-05-01 12:34:56.000042'", "2023-05-01 12:34:56.000042"},
      {"TIMESTAMP(3)", "'2023-05-01 12:34:56.5'", "2023-05-01 12:34:56.500"},
      {"TIMESTAMP", "'0000-00-00 00:00:00'", "0000-00-00 00:00:00"},
      {"DATE", "'2024-02-29'", "2024-02-29"},
      {"TIME", "'-26:03:04'", "-26:03:04"},
      {"VARCHAR(8)", "NULL", nullptr},
  };
  const auto databases = support::SharedMariaDb().NewDatabases();
  std::string sql;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string table = "t" + std::to_string(i);
    // The first case gives "CREATE TABLE t0 (c INT NULL);INSERT INTO t0 VALUES (-7);". All cases
    // are joined into one script and sent in a single call.
    sql += "CREATE TABLE " + table + " (c " + cases[i].type + " NULL);INSERT INTO " + table +
           " VALUES (" + cases[i].value + ");";
  }
  databases->ExecTracking(sql);
  const DB db = DB::Open(databases->TrackingDsn()).first;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    // A marker that no case expects as a value, so a failed read can be shown to leave its target
    // alone rather than empty it.
    std::string text = "untouched";
    const platform::Error error = db.QueryRow("select c from t" + std::to_string(i), {}, {&text});
    // Must come before the nullptr test: this case has a nullptr text as well, but its read is
    // expected to succeed.
    if (std::string(c.type) == "MEDIUMTEXT") {
      EXPECT_FALSE(error) << error.Message();
      EXPECT_EQ(text, std::string(70000, 'x'));
    } else if (c.text == nullptr) {
      EXPECT_EQ(error.Message(), "sql: column \"c\": value is NULL");
      EXPECT_EQ(text, "untouched");
    } else {
      EXPECT_FALSE(error) << error.Message();
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(MysqlColumns, ValuesBoundToPlaceholdersComeBackUnchanged) {
  const auto databases = support::SharedMariaDb().NewDatabases();
  const DB db = DB::Open(databases->TrackingDsn()).first;
  // The explicit length 3 keeps the zero byte and the b after it; built from the bare literal, the
  // string would end at "a".
  const std::string texts[] = {"", "' OR 1=1 --", std::string("a\0b", 3), "Ñandú 🇩🇴"};
  for (const std::string& sent : texts) {
    std::string back;
    EXPECT_FALSE(db.QueryRow("select ?", {sent}, {&back}));
    EXPECT_EQ(back, sent);
  }
  std::int64_t number = 0;
  // The lowest 64-bit value, bound as an integer and read into an integer, so the sign and the
  // full width must survive both ways.
  EXPECT_FALSE(db.QueryRow("select ?", {std::int64_t{INT64_MIN}}, {&number}));
  EXPECT_EQ(number, INT64_MIN);
}

}  // namespace
