// Files are sent from the page cache: whole, in ranges, and without harm to
// the service when the client leaves in the middle of one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/http.hpp"
#include "support/service.hpp"

namespace file_sending_test {

// Far more than the socket buffers hold, so that sending is still going on
// when the client goes away.
std::string LargeContent() {
  std::string content(16u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  return content;
}

TEST(FileSending, WholeAndRangesMatchTheFile) {
  support::Service service;
  const std::string content = LargeContent();
  std::ofstream(service.Dir() / "includes" / "large.txt", std::ios::binary) << content;
  ASSERT_TRUE(service.Start()) << service.Stderr();

  const auto whole = support::Fetch("GET", "/includes/large.txt");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("content-length"), std::to_string(content.size()));
  EXPECT_TRUE(whole.body == content);

  const auto part = support::Fetch("GET", "/includes/large.txt", "", {"Range: bytes=1000000-1000009"});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(1000000, 10));

  const auto head = support::Fetch("HEAD", "/includes/large.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(head.body, "");
}

TEST(FileSending, ClientLeavingMidFileDoesNotStopTheService) {
  support::Service service;
  std::ofstream(service.Dir() / "includes" / "large.txt", std::ios::binary) << LargeContent();
  ASSERT_TRUE(service.Start()) << service.Stderr();

  for (int i = 0; i < 3; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(support::ServicePort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string get = "GET /includes/large.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    char first[4096];
    ASSERT_GT(read(fd, first, sizeof first), 0);
    // A reset rather than an orderly close: the next write of the file fails.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  EXPECT_EQ(support::Fetch("GET", "/includes/img/pngegg.png").status, 200);
  EXPECT_FALSE(service.Wait(std::chrono::milliseconds(100)).has_value()) << "the service ended";
}

}  // namespace file_sending_test
