// The contact upsert against a real MariaDB holding the shipped contactos
// table, through an account with insert and update rights only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "conn/querys.hpp"
#include "platform/mysql/database.hpp"
#include "support/await.hpp"
#include "support/held_inserts.hpp"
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

//---------------------------------------------------------------------------
// Upserts made at once: written together (one short transaction for
// several rows), each with the count, lines and error it would have alone.

struct Sender {
  std::string name;
  std::string address;
};

// What the upserts made at once returned ("1", "2", "0" or the error's
// message), in their order, and the lines they printed: two each (the
// time, then the count with "<nil>" or the error), one (the error) for an
// upsert whose statement could not be prepared. Held back, when asked, by
// another client's transaction on the table until all of them wait.
struct AtOnce {
  std::vector<std::string> said;
  std::vector<std::string> lines;
};

AtOnce UpsertAtOnce(const std::vector<const platform::mysql::Database*>& books, const std::vector<Sender>& senders,
                    const std::string& hold_dsn = {}) {
  std::vector<std::unique_ptr<conn::ContactBook>> instances;
  for (const auto* db : books) instances.push_back(std::make_unique<conn::ContactBook>(*db));
  std::vector<boost::asio::awaitable<platform::Result<std::int64_t>>> upserts;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    const Sender& s = senders[i];
    upserts.push_back(instances[i % instances.size()]->InsertContact(s.name, s.address, s.address + ".png"));
  }
  std::unique_ptr<support::HeldInserts> held;
  if (!hold_dsn.empty()) held = std::make_unique<support::HeldInserts>(hold_dsn, "contactos");
  AtOnce out;
  std::string text;
  {
    support::StdoutCapture capture;
    for (const auto& upserted : support::AwaitAll(std::move(upserts), [&] { held.reset(); })) {
      out.said.push_back(upserted ? std::to_string(*upserted) : upserted.error().Message());
    }
    text = capture.Stop();
  }
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.lines.push_back(text.substr(start, end - start));
  }
  return out;
}

// The lines hold, for each upsert in some order, what it said (with
// "<nil>" after a count) after a time line; an error may stand alone,
// when its statement could not be prepared (a statement the connection
// kept is not prepared again, and then its time line comes).
void ExpectLinesOf(const AtOnce& got) {
  std::multiset<std::string> said, printed;
  for (const std::string& s : got.said) said.insert(s.rfind("Error ", 0) == 0 ? s : s + " <nil>");
  for (std::size_t i = 0; i < got.lines.size(); ++i) {
    const bool time = std::regex_match(got.lines[i], kTimeLine);
    if (time) ++i;
    ASSERT_LT(i, got.lines.size()) << "a time line last";
    EXPECT_TRUE(time || got.lines[i].rfind("Error ", 0) == 0) << "a count without its time: " << got.lines[i];
    printed.insert(got.lines[i]);
  }
  EXPECT_EQ(printed, said) << ::testing::PrintToString(got.lines);
}

TEST_F(ContactUpsert, UpsertsMadeAtOnceCountAsOneAfterAnother) {
  const std::string dsn = databases_->ContactsDsn();
  // The same values within the same second leave a row as it was: the
  // clock may turn between writing the row and the upserts, so the case
  // is tried again with new addresses.
  bool unchanged_seen = false;
  for (int attempt = 0; attempt < 5 && !unchanged_seen; ++attempt) {
    const std::string n = std::to_string(attempt);
    const std::string same = "1809555" + n + "01@s.whatsapp.net", renamed = "1809555" + n + "02@s.whatsapp.net",
                      fresh = "1809555" + n + "03@s.whatsapp.net", twice = "1809555" + n + "04@s.whatsapp.net";
    databases_->ExecContacts("INSERT INTO contactos (nombre, telefono, avatar, last_seen) VALUES ('Ana', '" + same +
                             "', '" + same + ".png', NOW()), ('Old', '" + renamed + "', '" + renamed +
                             ".png', NOW() - INTERVAL 1 DAY)");
    const AtOnce got = UpsertAtOnce({book_db.get()}, {{"Ana", same},
                                                      {"Pedro", renamed},
                                                      {"Luz", fresh},
                                                      {"Eva", twice},
                                                      {"Eva", twice},
                                                      {"Eva María", twice}},
                                    dsn);
    ASSERT_EQ(got.said.size(), 6u);
    EXPECT_TRUE(got.said[0] == "0" || got.said[0] == "2") << got.said[0];
    unchanged_seen = got.said[0] == "0";
    EXPECT_EQ(got.said[1], "2");
    EXPECT_EQ(got.said[2], "1");
    EXPECT_EQ(got.said[3], "1") << "the first of one address is the new row";
    EXPECT_TRUE(got.said[4] == "0" || got.said[4] == "2") << got.said[4];
    EXPECT_EQ(got.said[5], "2") << "the last changes the name";
    ExpectLinesOf(got);
    EXPECT_EQ(databases_->QueryContacts("SELECT nombre, avatar FROM contactos WHERE telefono IN ('" + same + "', '" +
                                        renamed + "', '" + fresh + "', '" + twice + "') ORDER BY telefono"),
              (support::DbTable{{"Ana", same + ".png"},
                                {"Pedro", renamed + ".png"},
                                {"Luz", fresh + ".png"},
                                {"Eva María", twice + ".png"}}));
  }
  EXPECT_TRUE(unchanged_seen);
}

TEST_F(ContactUpsert, TwoInstancesUpsertingTheSameNewSendersAtOnceWriteEachOnce) {
  const platform::mysql::Database other(platform::mysql::DB::Open(databases_->ContactsDsn()).first);
  // 40 senders, each upserted once by each instance, the two interleaved.
  std::vector<Sender> senders;
  for (int i = 0; i < 40; ++i) {
    const Sender s{"Chofer " + std::to_string(i), "1809556" + std::to_string(1000 + i) + "@s.whatsapp.net"};
    senders.push_back(s);
    senders.push_back(s);
  }
  const AtOnce got = UpsertAtOnce({book_db.get(), &other}, senders, databases_->ContactsDsn());
  ASSERT_EQ(got.said.size(), senders.size());
  for (std::size_t i = 0; i < senders.size(); i += 2) {
    const std::multiset<std::string> counts{got.said[i], got.said[i + 1]};
    EXPECT_TRUE((counts == std::multiset<std::string>{"1", "0"} || counts == std::multiset<std::string>{"1", "2"}))
        << senders[i].address << ": " << got.said[i] << ", " << got.said[i + 1];
  }
  ExpectLinesOf(got);
  EXPECT_EQ(databases_->QueryContacts("SELECT COUNT(*), COUNT(DISTINCT telefono) FROM contactos"),
            (support::DbTable{{"40", "40"}}));
}

// A batch the database refuses or cannot answer: each upsert gets its own
// count or the failure, with the lines it would print alone.
TEST_F(ContactUpsert, ABatchTheDatabaseFailsAnswersEachUpsert) {
  const std::vector<Sender> senders = {{"Ana", "18095557001@s.whatsapp.net"},
                                       {std::string(300, 'x'), "18095557002@s.whatsapp.net"},
                                       {"Luz", "18095557003@s.whatsapp.net"}};
  // One name longer than its column: that upsert alone fails.
  const AtOnce one_too_long = UpsertAtOnce({book_db.get()}, senders, databases_->ContactsDsn());
  ASSERT_EQ(one_too_long.said.size(), 3u);
  EXPECT_EQ(one_too_long.said[0], "1");
  EXPECT_EQ(one_too_long.said[1].rfind("Error 1406 (22001): Data too long for column 'nombre'", 0), 0u)
      << one_too_long.said[1];
  EXPECT_EQ(one_too_long.said[2], "1");
  ExpectLinesOf(one_too_long);
  EXPECT_EQ(databases_->QueryContacts("SELECT nombre, telefono FROM contactos ORDER BY telefono"),
            (support::DbTable{{"Ana", senders[0].address}, {"Luz", senders[2].address}}));

  // No table: each statement fails to be prepared, each upsert prints its
  // error alone.
  databases_->ExecContacts("DROP TABLE contactos");
  const AtOnce no_table = UpsertAtOnce({book_db.get()}, senders);
  for (const std::string& said : no_table.said) EXPECT_EQ(said.rfind("Error 1146 (42S02): Table '", 0), 0u) << said;
  ExpectLinesOf(no_table);

  // The database cannot be reached: the same for each.
  const platform::mysql::Database absent(
      platform::mysql::DB::Open("book:pw@tcp(127.0.0.1:1)/contactos?timeout=5s").first);
  const AtOnce unreachable = UpsertAtOnce({&absent}, senders);
  for (const std::string& said : unreachable.said) {
    EXPECT_EQ(said.rfind("Error 2002 (HY000): Can't connect to server", 0), 0u) << said;
  }
  ExpectLinesOf(unreachable);
}

TEST(ContactUpsertFrozen, EveryUpsertOfAFrozenDatabaseFailsWithItsOwnLines) {
  auto server = support::MariaDb::StartPrivate();
  const auto dbs = server->NewDatabases();
  const platform::mysql::Database frozen(
      platform::mysql::DB::Open(dbs->ContactsDsn("timeout=2s&readTimeout=2s&writeTimeout=2s")).first);
  std::vector<Sender> senders;
  for (int i = 0; i < 6; ++i) senders.push_back({"Chofer", "1809558000" + std::to_string(i) + "@s.whatsapp.net"});
  ASSERT_EQ(UpsertAtOnce({&frozen}, {senders[0]}).said, std::vector<std::string>{"1"});  // a connection in the pool
  server->Pause();
  const AtOnce got = UpsertAtOnce({&frozen}, senders);
  server->Resume();
  ASSERT_EQ(got.said.size(), senders.size());
  for (const std::string& said : got.said) EXPECT_EQ(said.rfind("Error 20", 0), 0u) << said;
  // Each its own error, after its time line when its statement was on
  // its way.
  ExpectLinesOf(got);
  // Back again: the next upsert is written.
  const AtOnce back = UpsertAtOnce({&frozen}, {senders[0]});
  ASSERT_EQ(back.said.size(), 1u);
  EXPECT_EQ(back.said[0].rfind("Error", 0), std::string::npos) << back.said[0];
}

}  // namespace
