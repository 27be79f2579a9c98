// The static file server.
#include "platform/http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/mime.hpp"
#include "platform/http/router.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

Response Redirect(const std::string& location, const Request& request) {
  Response res;
  res.status = 301;
  res.headers = {{"Location", location + (request.query.empty() ? "" : "?" + request.query)}};
  return res;
}

std::optional<std::time_t> ParseHttpTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

bool NotModified(const Request& request, std::time_t modified) {
  const auto header = request.headers[boost::beast::http::field::if_modified_since];
  if (header.empty() || modified <= 0) return false;
  if (request.method != boost::beast::http::verb::get && request.method != boost::beast::http::verb::head) {
    return false;
  }
  const auto since = ParseHttpTime(std::string(header));
  return since && modified <= *since;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response Listing(int dir) {
  std::vector<std::string> names;
  if (DIR* entries = ::fdopendir(::dup(dir))) {
    while (const dirent* entry = ::readdir(entries)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      struct stat st {};
      if ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) &&
          ::fstatat(::dirfd(entries), entry->d_name, &st, 0) == 0) {
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir) name += '/';
      names.push_back(std::move(name));
    }
    ::closedir(entries);
  }
  std::sort(names.begin(), names.end());
  Response res;
  res.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  res.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // "./" keeps a name with a colon from reading as a URL scheme.
    std::string href = EncodePath(name);
    if (name.find(':') != std::string::npos) href = "./" + href;
    res.body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  res.body += "</pre>\n";
  return res;
}

// A single "bytes=" range against a file of `size` bytes: nullopt when the
// header is absent or not one range (the whole file is served then);
// {size, 0} for an unsatisfiable range.
std::optional<std::pair<unsigned long long, unsigned long long>> ParseRange(std::string_view header,
                                                                            unsigned long long size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = header.substr(0, dash);
  const auto last = header.substr(dash + 1);
  auto number = [](std::string_view s, unsigned long long& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  unsigned long long a = 0, b = 0;
  if (first.empty()) {  // the last b bytes
    if (!number(last, b)) return std::nullopt;
    if (b == 0 || size == 0) return std::make_pair(size, 0ULL);
    b = std::min(b, size);
    return std::make_pair(size - b, b);
  }
  if (!number(first, a)) return std::nullopt;
  if (a >= size) return std::make_pair(size, 0ULL);
  if (last.empty()) return std::make_pair(a, size - a);
  if (!number(last, b) || b < a) return std::nullopt;
  b = std::min(b, size - 1);
  return std::make_pair(a, b - a + 1);
}

Response Content(std::shared_ptr<const OpenFile> file, const struct stat& st, const std::string& name,
                 const Request& request) {
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (NotModified(request, st.st_mtime)) {
    Response res;
    res.status = 304;
    res.headers = {{"Last-Modified", HttpDate(st.st_mtime)}};
    return res;
  }

  std::string type = mime::ByExtension(fs::path(name).extension().string());
  if (type.empty()) {
    std::string head(512, '\0');
    const ssize_t n = ::pread(file->Get(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    type = mime::Sniff(head);
  }

  Response res;
  res.headers = {{"Accept-Ranges", "bytes"},
                 {"Content-Type", type},
                 {"Last-Modified", HttpDate(st.st_mtime)}};
  res.file = std::move(file);
  res.file_length = size;
  const auto range_header = request.headers[boost::beast::http::field::range];
  if (const auto range = ParseRange(range_header, size)) {
    if (range->second == 0) {
      Response bad = TextError(416, "invalid range: failed to overlap");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    res.status = 206;
    res.file_offset = range->first;
    res.file_length = range->second;
    res.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->first + range->second - 1) + "/" +
                                                  std::to_string(size));
  }
  if (size == 0) res.file.reset();
  return res;
}

// Opens `rel` (relative to the folder; "" for the folder itself) for
// reading, refusing any name or symbolic link that leads out of the
// folder: -1 with errno set when it cannot or may not be opened.
// How long an open folder is trusted to be the one its path names.
constexpr std::int64_t kReopenEveryMs = 1000;

int OpenInside(const StaticRoot& root, const std::string& rel) {
  // Non-blocking, so that a FIFO in the folder cannot hold the server.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = rel.empty() ? "." : rel.c_str();
  long fd = -1;
  int error = ENOENT;
  for (const bool reopen : {false, true}) {
    const auto dir = root.Dir(reopen);
    if (!dir) continue;
    // Through syscall(2): the C library of Debian 12 has no openat2 wrapper.
    fd = ::syscall(SYS_openat2, dir->Get(), name, &how, sizeof how);
    error = errno;
    if (fd >= 0 || error != ENOENT) break;
  }
  if (fd >= 0 || (error != ENOSYS && error != EPERM)) {
    errno = error;
    return static_cast<int>(fd);
  }
  // Kernels before 5.6, or filters that refuse openat2: the links are
  // resolved here and where they lead is checked.
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::path(root.Path()) / rel, ec);
  const auto inside = target.lexically_relative(root.Path());
  if (ec || inside.empty() || *inside.begin() == "..") {
    errno = ENOENT;
    return -1;
  }
  return ::open(target.c_str(), kFlags);
}

}  // namespace

Response ServeFile(const StaticRoot& root, const std::string& name, const Request& request) {
  // A NUL cannot name a file; backslashes are ordinary characters here and
  // cannot climb out of the folder once the path is cleaned.
  if (name.find('\0') != std::string::npos) return NotFound();
  const std::string upath = name.starts_with("/") ? name : "/" + name;
  const std::string clean = CleanPath(upath);
  const std::string request_path = request.path;

  if (request_path.ends_with("/index.html")) return Redirect("./", request);

  std::string trimmed = clean;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string last = fs::path(trimmed).filename().string();

  // The cleaned name can no longer hold "..", and symbolic links must not
  // lead out of the folder either.
  const std::string rel = trimmed.substr(1);
  const int fd = OpenInside(root, rel);
  if (fd < 0) return errno == EACCES ? TextError(403, "403 Forbidden") : NotFound();
  auto file = std::make_shared<const OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return NotFound();

  if (S_ISDIR(st.st_mode)) {
    if (!request_path.ends_with("/")) return Redirect(EncodePath(last) + "/", request);
    const int index = OpenInside(root, rel.empty() ? "index.html" : rel + "/index.html");
    if (index >= 0) {
      auto index_file = std::make_shared<const OpenFile>(index);
      struct stat index_st {};
      if (::fstat(index, &index_st) == 0 && S_ISREG(index_st.st_mode)) {
        return Content(std::move(index_file), index_st, "index.html", request);
      }
    }
    if (NotModified(request, st.st_mtime)) {
      Response res;
      res.status = 304;
      return res;
    }
    return Listing(fd);
  }
  if (!S_ISREG(st.st_mode)) return NotFound();  // devices, FIFOs, sockets
  if (request_path.ends_with("/")) return Redirect("../" + EncodePath(last), request);
  return Content(std::move(file), st, last, request);
}

StaticRoot::StaticRoot(const std::string& folder) {
  std::error_code ec;
  path_ = fs::weakly_canonical(fs::absolute(folder, ec), ec).string();
  Dir(true);
}

std::shared_ptr<const OpenFile> StaticRoot::Dir(bool reopen) const {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (!reopen && now - opened_at_ms_.load(std::memory_order_relaxed) < kReopenEveryMs) {
    return dir_.load(std::memory_order_acquire);
  }
  opened_at_ms_.store(now, std::memory_order_relaxed);
  const int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::shared_ptr<const OpenFile> dir = fd >= 0 ? std::make_shared<const OpenFile>(fd) : nullptr;
  dir_.store(dir, std::memory_order_release);
  return dir;
}

}  // namespace platform::http
