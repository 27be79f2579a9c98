// What recognising a sender by phone number costs on a tracking database of
// 100,000 users whose phones are written as people write them ("+1
// 809-555-3300", "1 (809) 555 3300", "18095553300"), tc_users having no
// index on phone (the platform's schema, which the service only reads).
// Against a local MariaDB server that the program starts for itself (see
// tests/support/mariadb.hpp); one thread, real time per lookup (awaited
// as the service awaits it, on the database's threads).
//   GetUserData, labelled:
//     exact hit     the lookup as stored finds the sender (stored as digits)
//     digits hit    it finds nothing, the index of digits does
//     stranger      neither finds anything (every unregistered sender)
//   and, for comparison, what the index spares and costs:
//     ExactOnly     the lookup as stored alone
//     CountOnly     a bare count(*): reading every row
//     RegexpOnly    digits compared in SQL: REGEXP_REPLACE(phone, '[^0-9]', '') = ?
//     LikeRegexp    the same behind a LIKE on the digits in order ('%1%8%0%...')
//     LikeOnly      the LIKE alone (the rows it lets through checked in the process)
//     IndexRefresh  reading every id and phone into the index
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "functions/functions.hpp"
#include "functions/phone.hpp"
#include "platform/mysql/database.hpp"
#include "platform/mysql/error.hpp"
#include "quiet_run.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"

namespace {

constexpr int kUsers = 100'000;

std::unique_ptr<support::Databases> databases;
std::optional<platform::mysql::Database> tracking_db;
const platform::mysql::DB* db = nullptr;
std::optional<functions::Tracking> tracking;

// User i's number: 1 809 5xx xxxx, distinct for every i.
std::string Number(int i) { return "1809" + std::to_string(5000000 + i); }

// Written three ways, in turn: digits, "+1 809-5xx-xxxx", "1 (809) 5xx xxxx".
std::string Written(int i) {
  const std::string n = Number(i);
  switch (i % 3) {
    case 0:
      return n;
    case 1:
      return "+1 " + n.substr(1, 3) + "-" + n.substr(4, 3) + "-" + n.substr(7);
    default:
      return "1 (" + n.substr(1, 3) + ") " + n.substr(4, 3) + " " + n.substr(7);
  }
}

void Prepare() {
  databases = support::SharedMariaDb().NewDatabases();
  constexpr int kBatch = 5'000;
  for (int first = 1; first <= kUsers; first += kBatch) {
    std::string insert = "INSERT INTO tc_users (id, name, email, phone) VALUES ";
    for (int i = first; i < first + kBatch; ++i) {
      if (i > first) insert += ",";
      insert += "(" + std::to_string(i) + ", 'User " + std::to_string(i) + "', 'u" + std::to_string(i) +
                "@example.com', '" + Written(i) + "')";
    }
    databases->ExecTracking(insert);
  }
  databases->ExecTracking("ANALYZE TABLE tc_users");
  tracking_db.emplace(platform::mysql::DB::Open(databases->TrackingDsn()).first);
  db = &tracking_db->Handle();
  tracking.emplace(*tracking_db);
}

void Expect(benchmark::State& state, const functions::Lookup<functions::Usuario>& user, std::int64_t id) {
  if (!user || user->ID != id) state.SkipWithError("wrong answer");
}

void BM_GetUserData(benchmark::State& state) {
  // 3 is stored as digits, 50,000 (50,000 % 3 == 2) as "1 (809) ...".
  const int user = state.range(0);
  const std::string phone = state.range(1) == 0 ? Number(user) : "18090000000";
  for (auto _ : state) Expect(state, support::Await(tracking->GetUserData(phone)), state.range(1) == 0 ? user : 0);
  state.SetLabel(state.range(1) != 0 ? "stranger" : user % 3 == 0 ? "exact hit" : "digits hit");
}
BENCHMARK(BM_GetUserData)->Args({3, 0})->Args({50'000, 0})->Args({1, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

void Compare(benchmark::State& state, const std::string& query, const platform::mysql::Args& args) {
  for (auto _ : state) {
    std::int64_t id = 0;
    const platform::Error error = db->QueryRow(query, args, {&id});
    if (error && error.Kind() != platform::mysql::Errc::kNoRows) state.SkipWithError(error.Message().c_str());
  }
}

// A stranger's digits: every row is looked at.
const std::string kStranger = "18090000000";

void BM_RegexpOnly(benchmark::State& state) {
  Compare(state, "select id from tc_users where regexp_replace(phone, '[^0-9]', '') = ? order by id limit 1",
          {kStranger});
}
BENCHMARK(BM_RegexpOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LikeRegexp(benchmark::State& state) {
  std::string pattern = "%";
  for (const char c : kStranger) pattern += std::string(1, c) + "%";
  Compare(state,
          "select id from tc_users where phone like ? and regexp_replace(phone, '[^0-9]', '') = ? order by id "
          "limit 1",
          {pattern, kStranger});
}
BENCHMARK(BM_LikeRegexp)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LikeOnly(benchmark::State& state) {
  std::string pattern = "%";
  for (const char c : kStranger) pattern += std::string(1, c) + "%";
  Compare(state, "select id from tc_users where phone like ? order by id limit 1", {pattern});
}
BENCHMARK(BM_LikeOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExactOnly(benchmark::State& state) {
  Compare(state, "select id from tc_users where phone = ?", {kStranger});
}
BENCHMARK(BM_ExactOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CountOnly(benchmark::State& state) {
  Compare(state, "select count(*) from tc_users", {});
}
BENCHMARK(BM_CountOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// As functions::Tracking reads it: the digits and ids, sorted.
void BM_IndexRefresh(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<functions::PhoneIndex::Entry> entries;
    auto [rows, error] = db->Query("select id, phone from tc_users where phone is not null order by id limit ?",
                                   {static_cast<std::int64_t>(functions::kMostIndexed + 1)});
    while (rows.Next()) {
      std::int64_t id = 0;
      std::string phone;
      if (!rows.Scan({&id, &phone})) entries.emplace_back(functions::PhoneDigits(phone), id);
    }
    std::sort(entries.begin(), entries.end());
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_IndexRefresh)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RunWithServiceLinesAway(Prepare);
  databases.reset();
  return 0;
}
