// Reading column values into integer and text fields.
#include <gtest/gtest.h>

#include "platform/mysql/convert.hpp"

namespace {

using platform::mysql::Cell;

// Builds cells as they would arrive from a column and checks how ReadText and ReadInt turn them
// into a string or a 64-bit integer. The small builders set the column type and the member that
// carries its value, so a table row states a whole cell in one expression. Both tests put a marker
// in the output before the read, so a failing read must return an error and also leave the output
// as it was.
Cell Integer(std::int64_t v, bool is_unsigned = false) {
  Cell c;
  c.type = MYSQL_TYPE_LONGLONG;
  c.integer = v;
  // The flag changes how the same 64 bits are read: -1 with it set stands for
  // 18446744073709551615, which ReadText prints and ReadInt must refuse.
  c.is_unsigned = is_unsigned;
  return c;
}
Cell Real(double v, enum_field_types type = MYSQL_TYPE_DOUBLE) {
  Cell c;
  c.type = type;
  c.real = v;
  return c;
}
Cell Bytes(std::string v, enum_field_types type = MYSQL_TYPE_VAR_STRING) {
  Cell c;
  c.type = type;
  c.bytes = std::move(v);
  return c;
}
Cell Time(enum_field_types type, unsigned decimals, MYSQL_TIME t) {
  Cell c;
  c.type = type;
  // The precision of the column, apart from the microseconds in t: 3 with 120000 micros reads
  // ".120", 6 with 5 micros reads ".000005", and 0 prints no fraction.
  c.decimals = decimals;
  c.time = t;
  return c;
}
MYSQL_TIME At(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
              unsigned long micros = 0) {
  MYSQL_TIME t{};
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  t.second_part = micros;
  // Stays the same for the DATE row too, so its expected "2024-02-29" without a time of day rests
  // on the type of the cell.
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}
Cell Null(enum_field_types type) {
  Cell c;
  c.type = type;
  c.is_null = true;
  return c;
}

// A null pointer and not "", because the empty string is the expected text of the empty varchar.
constexpr const char* kFails = nullptr;

TEST(MysqlConvert, IntoTextFields) {
  MYSQL_TIME duration{};
  // A day counts as 24 hours in a TIME value, so 1 day and 2 hours give 26, and neg puts the sign
  // in front: "-26:03:04".
  duration.day = 1, duration.hour = 2, duration.minute = 3, duration.second = 4, duration.neg = 1;
  const struct {
    const char* name;
    Cell cell;
    const char* text;  // kFails: the read fails
  } cases[] = {
      {"varchar", Bytes("Pedro Pérez 🚚"), "Pedro Pérez 🚚"},
      {"empty varchar", Bytes(""), ""},
      {"bigint", Integer(-42), "-42"},
      {"bigint unsigned max", Integer(-1, true), "18446744073709551615"},
      {"datetime", Time(MYSQL_TYPE_DATETIME, 0, At(2023, 5, 1, 12, 34, 56)), "2023-05-01 12:34:56"},
      {"timestamp(3)", Time(MYSQL_TYPE_TIMESTAMP, 3, At(2023, 5, 1, 7, 8, 9, 120000)),
       "2023-05-01 07:08:09.120"},
      {"datetime(6)", Time(MYSQL_TYPE_DATETIME, 6, At(2023, 5, 1, 7, 8, 9, 5)),
       "2023-05-01 07:08:09.000005"},
      {"zero date", Time(MYSQL_TYPE_TIMESTAMP, 0, MYSQL_TIME{}), "0000-00-00 00:00:00"},
      {"date", Time(MYSQL_TYPE_DATE, 0, At(2024, 2, 29, 0, 0, 0)), "2024-02-29"},
      {"time", Time(MYSQL_TYPE_TIME, 0, duration), "-26:03:04"},
      {"double", Real(18.4861), "18.4861"},
      {"negative double", Real(-69.9), "-69.9"},
      {"small double", Real(0.00005), "5e-05"},
      {"zero", Real(0), "0"},
      {"negative zero", Real(-0.0), "-0"},
      {"large double", Real(1e6), "1e+06"},
      {"float keeps its own digits", Real(static_cast<float>(18.4861), MYSQL_TYPE_FLOAT), "18.4861"},
      {"decimal", Bytes("12.50", MYSQL_TYPE_NEWDECIMAL), "12.50"},
      {"null text", Null(MYSQL_TYPE_VAR_STRING), kFails},
      {"null timestamp", Null(MYSQL_TYPE_TIMESTAMP), kFails},
      {"null double", Null(MYSQL_TYPE_DOUBLE), kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not empty, so that a read that yields "" can be told from one that wrote nothing.
    std::string out = "untouched";
    const platform::Error error = platform::mysql::ReadText(c.cell, out);
    if (c.text == kFails) {
      EXPECT_TRUE(error);
      EXPECT_EQ(out, "untouched");
    } else {
      EXPECT_FALSE(error) << error.Message();
      EXPECT_EQ(out, c.text);
    }
  }
}

// Text must be an integer from end to end: one optional sign, then digits, with no spaces and no
// fraction. 9223372036854775807 is read and one more fails. A double is read when it is whole, so
// 3 gives 3 and 3.5 fails.
TEST(MysqlConvert, IntoIntegerFields) {
  const struct {
    const char* name;
    Cell cell;
    std::optional<std::int64_t> value;  // nullopt: the read fails
  } cases[] = {
      {"int", Integer(7), 7},
      {"bigint min", Integer(INT64_MIN), INT64_MIN},
      {"unsigned above the signed range", Integer(-1, true), std::nullopt},
      {"decimal text", Bytes("359710049095312"), 359710049095312},
      {"negative text", Bytes("-15"), -15},
      {"plus sign", Bytes("+15"), 15},
      {"largest", Bytes("9223372036854775807"), INT64_MAX},
      {"beyond the range", Bytes("9223372036854775808"), std::nullopt},
      {"letters", Bytes("AB12"), std::nullopt},
      {"trailing space", Bytes("12 "), std::nullopt},
      {"leading space", Bytes(" 12"), std::nullopt},
      {"empty", Bytes(""), std::nullopt},
      {"sign alone", Bytes("-"), std::nullopt},
      {"two signs", Bytes("+-1"), std::nullopt},
      {"fraction", Bytes("1.0", MYSQL_TYPE_NEWDECIMAL), std::nullopt},
      {"whole double", Real(3), 3},
      {"fractional double", Real(3.5), std::nullopt},
      {"timestamp", Time(MYSQL_TYPE_TIMESTAMP, 0, At(2023, 5, 1, 0, 0, 0)), std::nullopt},
      {"null", Null(MYSQL_TYPE_LONG), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so finding it afterwards means the read did not write.
    std::int64_t out = 99;
    const platform::Error error = platform::mysql::ReadInt(c.cell, out);
    if (!c.value) {
      EXPECT_TRUE(error);
      EXPECT_EQ(out, 99);
    } else {
      EXPECT_FALSE(error) << error.Message();
      EXPECT_EQ(out, *c.value);
    }
  }
}

}  // namespace
