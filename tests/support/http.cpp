// Test-side HTTP: libcurl for ordinary requests, a plain socket for raw bytes.
#include "support/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "support/service.hpp"

namespace support {
namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver a body in several pieces, so each is appended. Returning a number other
  // than the bytes received would make it abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) headers.clear();  // a new reply (after 100 Continue)
  // The status line and the blank line at the end normally have no colon and are skipped.
  // "Content-Type: text/html" is stored as "content-type" with "text/html"; a header sent twice
  // keeps its last value.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers[key] = value;
  }
  return size * count;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  // The lookup is exact and the stored keys are in lower case, so "Content-Type" finds nothing. A
  // missing header and an empty one both give "".
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Reply Fetch(const std::string& method, const std::string& target, const std::string& body,
            const std::vector<std::string>& headers, std::chrono::seconds timeout, unsigned short port) {
  static std::once_flag init;
  // curl_global_init has to finish before the first handle is used, and tests may call Fetch from
  // several threads, so it runs under a once flag.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port != 0 ? port : ServicePort()) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from folding "/../" and "/./" in the target, so the service sees the path as the
  // test wrote it. The next option ignores proxies set in the environment.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The limit covers the whole transfer, in whole seconds; libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // CURLOPT_CUSTOMREQUEST changes just the method word. A HEAD sent that way would still wait for
  // a body, hence the separate option.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST") {
    // libcurl does not copy this buffer; it reads it during curl_easy_perform, while the caller's
    // string is still alive. The explicit size lets a body contain NUL bytes, and an empty POST
    // still takes this branch.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode rc = curl_easy_perform(curl);
  // After a failure the status stays 0, even if some headers or part of the body had already been
  // collected.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

std::string FormEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string WebhookTarget() { return std::string("/webhook?secret=") + kWebhookSecret; }

Reply PostEvent(const std::string& envelope_json, const std::vector<std::string>& headers, unsigned short port) {
  std::vector<std::string> all = headers;
  all.push_back("Content-Type: application/x-www-form-urlencoded");
  // The text {"a":1} is sent as jsondata=%7B%22a%22%3A1%7D.
  return Fetch("POST", WebhookTarget(), "jsondata=" + FormEncode(envelope_json), all, std::chrono::seconds(120), port);
}

std::string RawExchange(const std::string& bytes, std::chrono::milliseconds timeout, bool half_close) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ServicePort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A refused connection gives an empty string, the same as a service that closes without
  // answering.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. Sending then stops, but the loop below still collects any answer
    // given early.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  // The time limit starts once sending is over. The remaining time is worked out anew for each
  // poll, so a service that answers in small pieces cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace support
