// The contact upsert against a real MariaDB holding the shipped contactos
// table, through an account with insert and update rights only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "conn/querys.hpp"
#include "platform/mysql/database.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"
#include "support/stdout_capture.hpp"

namespace {

// The contacts database the book under test works on.
std::unique_ptr<platform::mysql::Database> book_db;

// What one upsert left to check: whether it reported success, and the lines it printed. The number
// of lines matters as much as their text, since a call that fails before its statement runs prints
// one line and not two.
struct Call {
  bool ok = false;
  std::vector<std::string> lines;
};

// Builds a new ContactBook on whatever book_db holds at that moment, so a test that replaces
// book_db has its next call go to the new database.
Call Insert(const std::string& a, const std::string& b, const std::string& r) {
  Call call;
  std::string text;
  {
    support::StdoutCapture out;
    call.ok = static_cast<bool>(support::Await(conn::ContactBook(*book_db).InsertContact(a, b, r)));
    text = out.Text();
  }
  std::size_t start = 0;
  // Only text ended by a newline counts as a line: "a\nb" yields just "a". A last line printed
  // without its newline therefore shows up as a missing line.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    call.lines.push_back(text.substr(start, end - start));
  }
  return call;
}

// The date and time take exactly 19 characters, as in 2024-01-02T03:04:05, and the zone follows;
// the offset test cuts the line at that position.
const std::regex kTimeLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

class ContactUpsert : public ::testing::Test {
 protected:
  void SetUp() override {
    databases_ = support::SharedMariaDb().NewDatabases();
    book_db = std::make_unique<platform::mysql::Database>(platform::mysql::DB::Open(databases_->ContactsDsn()).first);
  }
  // book_db is a global and would outlive the fixture, so the handle is let go here, before
  // databases_ is destroyed with the fixture.
  void TearDown() override { book_db.reset(); }

  // last_seen is reduced to whether it is set, read as "1", so that expected rows need no clock
  // value.
  support::DbTable Rows() const {
    return databases_->QueryContacts(
        "SELECT nombre, telefono, avatar, last_seen IS NOT NULL FROM contactos ORDER BY id");
  }

  std::unique_ptr<support::Databases> databases_;
};

TEST_F(ContactUpsert, InsertThenChangeThenSame) {
  const std::string address = "18095550101@s.whatsapp.net";
  const std::string avatar = address + ".png";

  const Call first = Insert("Ana", address, avatar);
  EXPECT_TRUE(first.ok);
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(first.lines[0], kTimeLine)) << first.lines[0];
  // The number is the server's affected-row count for an upsert: 1 for a new row, 2 for an
  // existing row that changed, 0 for one left as it was. The error follows it, <nil> when there is
  // none.
  EXPECT_EQ(first.lines[1], "1 <nil>");
  EXPECT_EQ(Rows(), (support::DbTable{{"Ana", address, avatar, "1"}}));

  const Call changed = Insert("Ana María", address, avatar);
  EXPECT_TRUE(changed.ok);
  ASSERT_EQ(changed.lines.size(), 2u);
  EXPECT_EQ(changed.lines[1], "2 <nil>");
  EXPECT_EQ(Rows(), (support::DbTable{{"Ana María", address, avatar, "1"}}));

  // The same values within the same second leave the row as it was. The
  // clock may turn between two calls (last_seen then changes): try again.
  std::string count;
  // A "2 <nil>" here means that the second turned and last_seen moved; the loop stops at the first
  // "0 <nil>" and gives up after five calls.
  for (int attempt = 0; attempt < 5 && count != "0 <nil>"; ++attempt) {
    const Call again = Insert("Ana María", address, avatar);
    EXPECT_TRUE(again.ok);
    ASSERT_EQ(again.lines.size(), 2u);
    count = again.lines[1];
    EXPECT_TRUE(count == "0 <nil>" || count == "2 <nil>") << count;
  }
  EXPECT_EQ(count, "0 <nil>");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ContactUpsert, NamesAreStoredAsSent) {
  const struct {
    const char* name;
    const char* address;
  } cases[] = {
      {"", "18095550102@s.whatsapp.net"},
      {"Pedro 🚚🇩🇴 Ñoño", "18095550103@s.whatsapp.net"},
      {"O'Brien \"; DROP TABLE contactos; --", "18095550104@s.whatsapp.net"},
  };
  support::DbTable expected;
  for (const auto& c : cases) {
    const Call call = Insert(c.name, c.address, std::string(c.address) + ".png");
    EXPECT_TRUE(call.ok) << c.name;
    ASSERT_EQ(call.lines.size(), 2u) << c.name;
    EXPECT_EQ(call.lines[1], "1 <nil>") << c.name;
    expected.push_back({c.name, c.address, std::string(c.address) + ".png", "1"});
  }
  // The rows come back in insertion order, the order in which expected was filled. That all three
  // are there also shows that the third name was stored as text and not run as SQL.
  EXPECT_EQ(Rows(), expected);
}

TEST_F(ContactUpsert, FailuresReturnFalseWithoutACount) {
  // Execution fails: the name is longer than the column takes.
  const Call too_long = Insert(std::string(300, 'x'), "18095550105@s.whatsapp.net", "a.png");
  EXPECT_FALSE(too_long.ok);
  // The statement was prepared, so the time line is printed as on success, and the error takes the
  // place of the count.
  ASSERT_EQ(too_long.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(too_long.lines[0], kTimeLine)) << too_long.lines[0];
  EXPECT_EQ(too_long.lines[1].rfind("Error 1406 (22001): Data too long for column 'nombre'", 0), 0u)
      << too_long.lines[1];
  EXPECT_TRUE(Rows().empty());

  // Preparing fails: no table.
  databases_->ExecContacts("DROP TABLE contactos");
  const Call no_table = Insert("Ana", "18095550101@s.whatsapp.net", "a.png");
  EXPECT_FALSE(no_table.ok);
  // With no prepared statement there is no time line; the error is the only output.
  ASSERT_EQ(no_table.lines.size(), 1u);
  EXPECT_EQ(no_table.lines[0].rfind("Error 1146 (42S02): Table '", 0), 0u) << no_table.lines[0];

  // The database cannot be reached.
  book_db = std::make_unique<platform::mysql::Database>(
      platform::mysql::DB::Open("book:pw@tcp(127.0.0.1:1)/contactos?timeout=5s").first);
  const Call unreachable = Insert("Ana", "18095550101@s.whatsapp.net", "a.png");
  EXPECT_FALSE(unreachable.ok);
  ASSERT_EQ(unreachable.lines.size(), 1u);
  EXPECT_EQ(unreachable.lines[0].rfind("Error 2002 (HY000): Can't connect to server", 0), 0u);
}

TEST_F(ContactUpsert, TimeLineCarriesTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may change the storage that getenv points to; afterwards the pointer
  // only tells whether TZ was set.
  const std::string saved_tz = saved ? saved : "";
  // POSIX TZ strings count hours west of Greenwich as positive, so the sign turns round in the
  // output: AST4 is four hours behind UTC and prints -04:00. The last two zones cover offsets that
  // are not whole hours.
  const struct {
    const char* tz;
    const char* suffix;
  } cases[] = {
      {"UTC0", "Z"}, {"AST4", "-04:00"}, {"IST-5:30", "+05:30"}, {"NPT-5:45", "+05:45"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    const Call call = Insert("Ana", "18095550101@s.whatsapp.net", "a.png");
    ASSERT_FALSE(call.lines.empty()) << c.tz;
    const std::string& line = call.lines[0];
    EXPECT_TRUE(std::regex_match(line, kTimeLine)) << line;
    EXPECT_EQ(line.substr(19), c.suffix) << c.tz;
  }
  // TZ belongs to the whole process and would carry over into later tests. If it was unset it is
  // removed again, as an empty TZ is not the same as none.
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
