// Image download: GET a URL and store its body under downloads/images/.
#include "routes/gateway/donwload.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/console/console.hpp"
#include "platform/http_client/client.hpp"

namespace routes {

using platform::Error;

namespace {

constexpr const char* kNon200 = "Received non 200 response code";
constexpr const char* kNotSaved = "Avatar not saved:";

// Limits of one picture download. Profile pictures are a few hundred
// kilobytes at most (the network serves them at 640x640); 4 MiB leaves room
// for any real one while a host that sends more cannot fill memory or disk.
// 30 s, the time allowed for connecting, moves such a picture even over a
// slow link.
constexpr std::chrono::seconds kPictureDeadline{30};
constexpr std::size_t kMaxPicture = 4u << 20;

// One name inside the folder: no separator, no "." or "..", and no NUL or
// other control character (a NUL would cut the name short).
bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

Error SystemError(const char* op, const std::string& path, int code) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(code));
}

// A fresh name in the folder for the file being written.
std::string TemporaryName() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(kImagesFolder) + ".download-" + text;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Written beside the final name and renamed over it once complete, so the
// old picture stays until a whole new one is there and two downloads for
// one sender never mix their bytes.
Error Store(const std::string& file_name, std::string_view bytes) {
  const std::string path = std::string(kImagesFolder) + file_name;
  const std::string temporary = TemporaryName();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open", path, errno);
  const bool written = WriteAll(fd, bytes);
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    const int code = written ? errno : write_errno;
    ::unlink(temporary.c_str());
    return SystemError("write", path, code);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return SystemError("rename", path, code);
  }
  return Error();
}

}  // namespace

boost::asio::awaitable<Error> downloadFile(platform::BlockingPool& files, std::string url, std::string file_name) {
  if (!PlainFileName(file_name)) co_return Error("invalid file name");
  platform::http_client::Request request;
  request.url = std::move(url);
  request.deadline = kPictureDeadline;
  request.max_body = kMaxPicture;
  auto [reply, err] = co_await platform::http_client::Fetch(std::move(request));
  if (err) co_return err;
  if (reply.status_code != 200) co_return Error(kNon200);
  if (reply.body_error) co_return reply.body_error;
  // Off the event loop: writing up to 4 MiB takes milliseconds on an idle
  // disk (up to tens of them measured under load), and far longer when the
  // kernel holds back writers of a busy one.
  Error stored = co_await files.Run([&file_name, &body = reply.body] { return Store(file_name, body); });
  // A download that failed is not news (the previous picture stays), but a
  // picture that came and could not be written (a missing folder, a full
  // disk) is for the operator to mend.
  if (stored) platform::console::Println(kNotSaved, stored);
  co_return stored;
}

}  // namespace routes
