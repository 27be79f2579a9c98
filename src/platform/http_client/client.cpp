// HTTP client on libcurl. Both ways of calling share the options and the
// reading of the reply: Do takes a reset easy handle from a pool, whose live
// connections are reused by the next call that takes it; Fetch runs a fresh
// handle on the multi of the awaiting coroutine's io_context, whose
// connection cache keeps the connections.
#include "platform/http_client/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client/curl_api.hpp"
#include "platform/http_client/curl_multi.hpp"

namespace platform::http_client {
namespace {

using curl::Curl;

constexpr long kConnectSeconds = 30;
constexpr long kSilenceSeconds = 120;
constexpr long kMaxRedirects = 9;  // the tenth redirect is refused
// libcurl's receive buffer, one per transfer under way (its default is
// 16 KiB): a loop runs up to kMostConnectionsPerLoop transfers at once, and
// the gateway's replies are small JSON documents (a large contact list, a
// picture, just takes more reads).
constexpr long kReceiveBuffer = 4096;
// Idle easy handles kept (each with its live connections); more concurrent
// calls than this open handles of their own, closed when they are done.
constexpr size_t kIdleHandles = 64;
constexpr const char* kTooManyRedirects = "stopped after 10 redirects";
constexpr const char* kNoHandle = "cannot create a transfer";

//---------------------------------------------------------------------------
// Process-wide state: a share of DNS entries, and the idle easy handles.
// Connections are not put in the share: libcurl does not support sharing
// its connection cache between concurrent threads (it crashed under
// thousands of concurrent calls). Keeping whole handles in a pool gives the
// same reuse of keep-alive connections across calls and threads.

std::mutex share_locks[CURL_LOCK_DATA_LAST];
CURLSH* share = nullptr;
std::once_flag init_once;

std::mutex idle_mutex;
// Never destroyed: the handles and their connections last as long as the
// process, including calls still running on other threads while it exits.
std::vector<CURL*>& idle_handles = *new std::vector<CURL*>;

CURL* AcquireHandle() {
  {
    std::lock_guard lock(idle_mutex);
    if (!idle_handles.empty()) {
      CURL* easy = idle_handles.back();
      idle_handles.pop_back();
      return easy;
    }
  }
  return Curl().easy_init();
}

// Options go back to their defaults; live connections and DNS entries stay.
void ReleaseHandle(CURL* easy) {
  Curl().easy_reset(easy);
  {
    std::lock_guard lock(idle_mutex);
    if (idle_handles.size() < kIdleHandles) {
      idle_handles.push_back(easy);
      return;
    }
  }
  Curl().easy_cleanup(easy);
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  share_locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void*) { share_locks[data].unlock(); }

//---------------------------------------------------------------------------
// Reading the reply

// What the callbacks collect during one call.
struct Transfer {
  Reply reply;
  bool head_done = false;  // the head of the final reply has arrived
  bool has_location = false;
  bool replayable = true;  // the request may be sent again unasked
  int sent = 0;            // requests sent, redirects included
  bool answered = true;    // a status line came after the last one sent
  bool resend_refused = false;
  std::size_t max_body = 0;
};

// libcurl sends a request again on a fresh connection when a reused one
// closes before a byte of reply, even a POST the peer may have acted on.
int BeforeRequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.sent > 0 && !t.answered && !t.replayable) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t.sent;
  t.answered = false;
  return CURL_PREREQFUNC_OK;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called once per header line of every reply, including the redirects that
// are followed; a status line starts a new reply.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t.answered = true;
    t.reply = Reply{};
    t.head_done = false;
    t.has_location = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      t.reply.status = std::string(TrimSpace(line.substr(space + 1)));
      t.reply.status_code = std::atoi(t.reply.status.c_str());
    }
    return size * count;
  }
  if (TrimSpace(line).empty()) {
    // Interim (1xx) replies and redirects being followed are not the final
    // reply; libcurl follows any 3xx carrying a Location.
    const int code = t.reply.status_code;
    const bool followed = code >= 300 && code < 400 && t.has_location;
    if (code >= 200 && !followed) t.head_done = true;
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string key = CanonicalKey(std::string(line.substr(0, colon)));
  if (key == "Location") t.has_location = true;
  t.reply.headers[key].emplace_back(TrimSpace(line.substr(colon + 1)));
  return size * count;
}

// A body beyond the cap ends the transfer (any count but the one given
// does), so that no more of it is held or waited for.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.reply.body.size() + size * count > t.max_body) {
    t.reply.body_too_large = true;
    t.reply.body.append(data, t.max_body - t.reply.body.size());
    return 0;
  }
  t.reply.body.append(data, size * count);
  return size * count;
}

//---------------------------------------------------------------------------
// Building the call

// The first non-empty value among the variables.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// libcurl by itself reads only the lower-case http_proxy (and ALL_PROXY,
// which is not ours to honour), so the proxy is always set explicitly.
void SetProxy(CURL* easy, const std::string& url) {
  const bool https = url.size() >= 6 && (url.compare(0, 6, "https:") == 0 ||
                                         url.compare(0, 6, "HTTPS:") == 0);
  const std::string proxy = https ? Env("HTTPS_PROXY", "https_proxy")
                                  : Env("HTTP_PROXY", "http_proxy");
  Curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" means none
  const std::string no_proxy = Env("NO_PROXY", "no_proxy");
  Curl().easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
}

// Go-style operation name for failure texts: "POST" -> "Post".
std::string Op(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

struct ListDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};

// The start of a call's failure texts: `Post "url": `.
std::string Prefix(const Request& request) {
  return Op(request.method) + " \"" + (request.display_url.empty() ? request.url : request.display_url) + "\": ";
}

// Everything one call keeps while libcurl runs it: what the callbacks
// collect, libcurl's error text and the header list it was given.
struct Call {
  explicit Call(const Request& request) : prefix(Prefix(request)) {}
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = "";
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::string prefix;  // of failure texts: `Post "url": `
};

// The options of every call, whether run by a blocking perform or by an
// event loop's multi.
void Configure(CURL* easy, const Request& request, Call& call) {
  Transfer& transfer = call.transfer;
  Curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  Curl().easy_setopt(easy, CURLOPT_SHARE, share);
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, call.error_text);
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  Curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kSilenceSeconds);
  Curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  transfer.max_body = request.max_body;
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A proxy's answer to CONNECT is not the reply.
  Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  transfer.replayable = request.method == "GET" || request.method == "HEAD";
  Curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, BeforeRequest);
  Curl().easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  SetProxy(easy, request.url);

  // Only the caller's headers: libcurl's own Accept and Expect are removed.
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_list = Curl().slist_append(raw_list, (name + ": " + value).c_str());
  }
  raw_list = Curl().slist_append(raw_list, "Accept:");
  raw_list = Curl().slist_append(raw_list, "Expect:");
  call.header_list.reset(raw_list);
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, raw_list);

  const bool with_body = request.has_body || request.method == "POST";
  if (with_body) {
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  // A body makes libcurl POST; any other method (also a GET carrying a body)
  // is named explicitly.
  if (request.method != "POST" && (with_body || request.method != "GET")) {
    Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The call's outcome from libcurl's result and what the callbacks saw.
std::pair<Reply, Error> Finish(CURLcode rc, const Request& request, Call& call) {
  Transfer& transfer = call.transfer;
  if (rc == CURLE_OK) return {std::move(transfer.reply), Error()};
  std::string cause = call.error_text[0] != '\0' ? call.error_text : Curl().easy_strerror(rc);
  // The loop's own deadline (libcurl's does not run for a call that still
  // waits for a connection) leaves no text of libcurl's.
  if (rc == CURLE_OPERATION_TIMEDOUT && call.error_text[0] == '\0') {
    cause = "Operation timed out after " + std::to_string(request.deadline.count()) + " milliseconds with " +
            std::to_string(transfer.reply.body.size()) + " bytes received";
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) cause = kTooManyRedirects;
  if (transfer.resend_refused) cause = "Empty reply from server";
  if (transfer.reply.body_too_large) {
    cause = "reply body larger than " + std::to_string(request.max_body) + " bytes";
  }
  if (transfer.head_done && rc != CURLE_TOO_MANY_REDIRECTS) {
    // The reply came; only its body broke off.
    transfer.reply.body_error = Error(cause);
    return {std::move(transfer.reply), Error()};
  }
  return {Reply{}, Error(call.prefix + cause)};
}

// The io_context behind a coroutine's executor (plain or in a strand), or
// nullptr. The multi's sockets and timers need the context's reactor.
template <std::uintptr_t... Bits>
boost::asio::io_context* LoopOfAny(const boost::asio::any_io_executor& executor,
                                   std::integer_sequence<std::uintptr_t, Bits...>) {
  using boost::asio::io_context;
  io_context* found = nullptr;
  const auto try_one = [&]<class E>(E*) {
    if (found != nullptr) return;
    if (const auto* plain = executor.target<E>()) found = &plain->context();
    else if (const auto* strand = executor.target<boost::asio::strand<E>>()) {
      found = &strand->get_inner_executor().context();
    }
  };
  (try_one(static_cast<io_context::basic_executor_type<std::allocator<void>, Bits>*>(nullptr)), ...);
  return found;
}

boost::asio::io_context* LoopOf(const boost::asio::any_io_executor& executor) {
  // A strand made from a type-erased executor wraps it once more.
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return LoopOf(strand->get_inner_executor());
  }
  // The executor's property bits (blocking, relationship, work tracking).
  return LoopOfAny(executor, std::make_integer_sequence<std::uintptr_t, 8>{});
}

struct EasyDeleter {
  void operator()(CURL* easy) const { ReleaseHandle(easy); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const { Curl().easy_cleanup(easy); }
};

// libcurl loaded and set up, or false with the reason.
bool Ready(std::string* reason) {
  if (curl::Load(reason) == nullptr) return false;
  std::call_once(init_once, [] {
    Curl().global_init(CURL_GLOBAL_ALL);
    share = Curl().share_init();
    Curl().share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
    Curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  });
  return true;
}

// A call that got no slot in time: it times out as a transfer would.
std::pair<Reply, Error> NoSlot(const Request& request) {
  Call call(request);
  return Finish(CURLE_OPERATION_TIMEDOUT, request, call);
}

}  // namespace

//---------------------------------------------------------------------------

void Init() { Ready(nullptr); }

std::string CanonicalKey(std::string key) {
  // Same token set as HTTP header names; anything else stays as it came.
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  for (const char c : key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenPunctuation.find(c) == std::string_view::npos) return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

std::pair<Reply, Error> Do(const Request& request) {
  Call call(request);
  if (std::string reason; !Ready(&reason)) return {Reply{}, Error(call.prefix + reason)};
  std::unique_ptr<CURL, EasyDeleter> handle(AcquireHandle());
  if (!handle) return {Reply{}, Error(call.prefix + kNoHandle)};
  Configure(handle.get(), request, call);
  return Finish(Curl().easy_perform(handle.get()), request, call);
}

boost::asio::awaitable<std::pair<Reply, Error>> Fetch(Request request) {
  if (std::string reason; !Ready(&reason)) co_return std::pair{Reply{}, Error(Prefix(request) + reason)};
  boost::asio::io_context* loop = LoopOf(co_await boost::asio::this_coro::executor);
  if (loop == nullptr) co_return std::pair{Reply{}, Error(Prefix(request) + "not awaited on an event loop")};
  auto& multi = boost::asio::use_service<CurlMulti>(*loop);
  // The deadline counts from here, the wait for a slot included; a request
  // whose time ran out meanwhile times out at once.
  const auto asked = std::chrono::steady_clock::now();
  if (!co_await multi.AsyncTakeSlot(request.deadline, boost::asio::use_awaitable)) co_return NoSlot(request);
  const CurlMulti::Slot slot(multi);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  const auto left = std::max(request.deadline - waited, std::chrono::milliseconds(1));
  // On the heap, made once the call has its slot: until then this frame is
  // all a call costs, and a burst of calls waits for slots by the thousand.
  const auto call = std::make_unique<Call>(request);
  // A handle of its own: the connections are kept by the loop's multi.
  std::unique_ptr<CURL, EasyCleanup> handle(Curl().easy_init());
  if (!handle) co_return std::pair{Reply{}, Error(call->prefix + kNoHandle)};
  Configure(handle.get(), request, *call);
  const CURLcode rc = co_await multi.AsyncPerform(handle.get(), left, boost::asio::use_awaitable);
  co_return Finish(rc, request, *call);
}

}  // namespace platform::http_client
