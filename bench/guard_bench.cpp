// What the redelivery guard adds to each chat message: the in-process check
// on the event loop, and the database record awaited before its steps (for
// a new message, and for a repeat that another instance took on), from 1
// and 16 threads, against a local MariaDB server that the program starts
// for itself (see tests/support/mariadb.hpp).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "delivery/guard.hpp"
#include "platform/mysql/database.hpp"
#include "quiet_run.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"

namespace {

using namespace std::chrono_literals;
using delivery::DeliveryKey;

// An instance's guard on its own handle to the database.
struct Instance {
  explicit Instance(const std::string& dsn)
      : db(platform::mysql::DB::Open(dsn).first), table(db), housekeeper(table, 24h), guard(table, housekeeper, 24h) {
    support::Await(guard.Start());
  }
  platform::mysql::Database db;
  delivery::DeliveriesTable table;
  delivery::Housekeeper housekeeper;
  delivery::RedeliveryGuard guard;
};

std::unique_ptr<support::Databases> databases;
std::unique_ptr<Instance> instance;  // the instance being measured
std::unique_ptr<Instance> other;     // another one on the same database
std::atomic<long> next_message{0};

DeliveryKey NewKey() {
  const long n = next_message++;
  return {std::to_string(18095560000 + n % 1000) + "@s.whatsapp.net", "3EB0C767D71D8E8B" + std::to_string(n)};
}

void Prepare() {
  databases = support::SharedMariaDb().NewDatabases();
  instance = std::make_unique<Instance>(databases->ContactsDsn());
  other = std::make_unique<Instance>(databases->ContactsDsn());
}

// On the event loop, for every chat message: a new message recorded here.
void BM_AdmitHere(benchmark::State& state) {
  for (auto _ : state) {
    const DeliveryKey key = NewKey();
    if (!instance->guard.AdmitHere(key)) state.SkipWithError("seen before");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitHere)->Threads(1)->Threads(2)->UseRealTime();

// Awaited by the message: the row of a new message, then its end.
void BM_ClaimNew(benchmark::State& state) {
  for (auto _ : state) {
    const DeliveryKey key = NewKey();
    if (!instance->guard.AdmitHere(key) || !support::Await(instance->guard.Claim(key))) {
      state.SkipWithError("not claimed");
    }
    instance->guard.Finish(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimNew)->Threads(1)->Threads(16)->UseRealTime();

// A repeat that only the database knows: another instance took it on.
void BM_ClaimRepeat(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const DeliveryKey key = NewKey();
    other->guard.AdmitHere(key);
    support::Await(other->guard.Claim(key));
    state.ResumeTiming();
    if (!instance->guard.AdmitHere(key) || support::Await(instance->guard.Claim(key))) {
      state.SkipWithError("not seen as a repeat");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimRepeat)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RunWithServiceLinesAway(Prepare);
  instance.reset();
  other.reset();
  databases.reset();
  return 0;
}
