// Runs the registered benchmarks with their figures on the terminal and the
// service's own console lines (printed by the code under measurement) sent
// to /dev/null, so that the table stays readable.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/console/console.hpp"

namespace bench {

// prepare runs first, while its lines still reach the terminal.
template <class Prepare>
void RunWithServiceLinesAway(Prepare&& prepare) {
  const int terminal = dup(STDOUT_FILENO);
  std::ofstream report("/proc/self/fd/" + std::to_string(terminal));
  prepare();
  platform::console::Flush(platform::console::kExitFlush);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace bench
