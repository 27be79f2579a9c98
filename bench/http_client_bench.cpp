// Concurrent GETs against a local keep-alive server (the stand-in gateway):
// blocking calls on a pool of 64 threads awaited from coroutines, against
// awaited calls on libcurl's multi driven by one event-loop thread. Each
// iteration sends `concurrent` requests at once and waits for all; the
// figure is requests per second, and "threads" counts the threads the
// client side uses.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/blocking_pool.hpp"
#include "platform/http_client/client.hpp"
#include "support/fake_gateway.hpp"

namespace {

namespace asio = boost::asio;
using platform::http_client::Reply;
using Result = std::pair<Reply, platform::Error>;

constexpr int kPoolThreads = 64;

support::FakeGateway& Server() {
  static support::FakeGateway* server = [] {
    auto* s = new support::FakeGateway();
    s->KeepRecords(false);
    return s;
  }();
  return *server;
}

platform::http_client::Request Get() {
  platform::http_client::Request r;
  r.url = Server().URL() + "/chat/send/text";
  return r;
}

template <class Spawn>
void RunBatches(benchmark::State& state, Spawn spawn, int threads, bool stop_at_last) {
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  const int concurrent = static_cast<int>(state.range(0));
  asio::io_context io(1);
  std::atomic<int> failed{0};
  int done = 0;
  for (auto _ : state) {
    done = 0;
    for (int i = 0; i < concurrent; ++i) {
      asio::co_spawn(io, spawn(), [&](std::exception_ptr e, Result r) {
        if (e || r.second || r.first.status_code != 200) ++failed;
        // The batch ends with its last reply, not when the loop runs out of
        // work: libcurl may keep a timer of its own running. (The pool's
        // threads still hold the loop's work for a moment after their last
        // reply, so their batches end with run().)
        if (++done == concurrent && stop_at_last) io.stop();
      });
    }
    io.run();
    io.restart();
  }
  if (failed.load() != 0) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations() * concurrent);
  state.counters["threads"] = threads;
}

// The blocking call, each on a thread of a pool while its coroutine waits.
void BM_DoOnThreads(benchmark::State& state) {
  static platform::BlockingPool pool(kPoolThreads);
  RunBatches(state, [] { return pool.Run([] { return platform::http_client::Do(Get()); }); },
             kPoolThreads + 1, false);
}

// The awaited call on the event loop's multi: one thread.
void BM_FetchOnOneLoop(benchmark::State& state) {
  RunBatches(state, [] { return platform::http_client::Fetch(Get()); }, 1, true);
}

BENCHMARK(BM_DoOnThreads)->Arg(1)->Arg(64)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchOnOneLoop)->Arg(1)->Arg(64)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
