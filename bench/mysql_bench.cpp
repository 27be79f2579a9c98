// Calls per second of the tracking lookup (GetUserData) and the contact
// upsert (InsertContact), awaited from 1 and 16 threads (each call hops to
// its database's threads and back, as the service's do), against a local MariaDB
// server that the program starts for itself (see tests/support/mariadb.hpp).
// The service's console lines go to /dev/null; the figures to the terminal.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "conn/querys.hpp"
#include "functions/functions.hpp"
#include "platform/mysql/database.hpp"
#include "quiet_run.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"

namespace {

std::unique_ptr<support::Databases> databases;
std::optional<platform::mysql::Database> tracking_db;
std::optional<platform::mysql::Database> contacts_db;
std::optional<functions::Tracking> tracking;
std::optional<conn::ContactBook> contacts;

void Prepare() {
  databases = support::SharedMariaDb().NewDatabases();
  databases->ExecTracking(
      "INSERT INTO tc_users (id, name, phone) VALUES (1, 'Ana', '18095550101');"
      "INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES "
      "(10, 'Camion', '359710049095312', '2023-05-01 12:34:56', 100);"
      "INSERT INTO tc_user_device VALUES (1, 10)");
  tracking_db.emplace(platform::mysql::DB::Open(databases->TrackingDsn()).first);
  contacts_db.emplace(platform::mysql::DB::Open(databases->ContactsDsn()).first);
  tracking.emplace(*tracking_db);
  contacts.emplace(*contacts_db);
}

void BM_GetUserData(benchmark::State& state) {
  for (auto _ : state) {
    const auto user = support::Await(tracking->GetUserData("18095550101"));
    if (!user || user->ID != 1) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUserData)->Threads(1)->Threads(16)->UseRealTime();

std::atomic<int> next_sender{0};

// Each thread writes as its own sender, with a new name every call, so
// every call after the first changes the row (as a new message would).
void BM_InsertContact(benchmark::State& state) {
  const std::string address = std::to_string(18095560000 + next_sender++) + "@s.whatsapp.net";
  long n = 0;
  for (auto _ : state) {
    if (!support::Await(contacts->InsertContact("Sender " + std::to_string(n++), address, address + ".png"))) {
      state.SkipWithError("upsert failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertContact)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RunWithServiceLinesAway(Prepare);
  databases.reset();
  return 0;
}
