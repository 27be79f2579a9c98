// The open-files limit: the service lifts its soft limit to the hard one so
// that thousands of held requests do not run out of descriptors.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/service.hpp"

namespace open_files_test {

// The soft limit on open files of a process, read from /proc.
std::string SoftOpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

TEST(OpenFiles, SoftLimitIsRaisedToTheHardOneSilently) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  // The service inherits a low soft limit from this process.
  const rlimit low{256, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  support::Service service;
  const bool started = service.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(started) << service.Stderr();

  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  EXPECT_EQ(SoftOpenFiles(service.Pid()), hard);
  EXPECT_EQ(service.Stdout().find("open files"), std::string::npos) << service.Stdout();
  EXPECT_EQ(service.Stderr(), "");
}

}  // namespace open_files_test
