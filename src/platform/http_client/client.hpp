// HTTP client on libcurl for the service's outgoing requests, blocking (Do)
// or awaited from a coroutine (Fetch). Blocking calls take an easy handle
// from a process-wide pool, whose handles keep their keep-alive connections;
// awaited calls run on libcurl's multi interface driven by the coroutine's
// io_context, whose connection cache keeps them (see curl_multi.hpp). Both
// share DNS entries and reuse connections across calls. Connecting is limited to
// 30 seconds, a reply that delivers no byte for 120 seconds fails, each call
// has a total deadline and a cap on its reply body (set per request),
// redirects are followed at most 9 times, and the proxy variables
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms) are
// honoured.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::http_client {

// Header map of a reply: keys in canonical form (Content-Type), sorted;
// the values of repeated headers in the order received.
using Header = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent whenever has_body is set, also with GET.
  std::string body;
  bool has_body = false;
  // The URL as failure texts show it (e.g. with a secret masked); the real
  // URL when empty.
  std::string display_url;
  // The whole call, connecting and redirects included, ends with a failure
  // after this long (as a reply broken off once its head has come).
  std::chrono::milliseconds deadline{30'000};
  // A reply body longer than this is not read further: the reply counts as
  // broken off, with body holding the first max_body bytes.
  std::size_t max_body = 16u << 20;
};

struct Reply {
  int status_code = 0;
  std::string status;  // the status line after the protocol, e.g. "200 OK"
  Header headers;
  std::string body;
  // Set when the reply's head arrived but its body broke off (the
  // connection failed, the deadline passed, or it grew beyond max_body);
  // body holds what came before.
  Error body_error;
  // Set when the body was cut at max_body.
  bool body_too_large = false;
};

// Sets up libcurl (and with it the TLS library) and the DNS share. The first
// request does it; later calls do nothing.
void Init();

// Sends the request and reads the whole reply. A failure to get a reply
// (no connection, broken reply head, too many redirects, silence) comes back
// as an error whose text names the method and URL and the cause, e.g.
// `Post "http://host/path": stopped after 10 redirects`.
std::pair<Reply, Error> Do(const Request& request);

// Connections the awaited exchanges of one event loop hold open at once,
// to all hosts together; more wait for one of them (their deadline runs).
inline constexpr std::size_t kMostConnectionsPerLoop = 128;

// The same exchange awaited from a coroutine running on an io_context (or a
// strand of one): no thread is held while the request is under way; the
// coroutine goes on on its own executor. At most 64 connections per host
// are open per io_context; requests beyond wait for one, their deadline
// running.
boost::asio::awaitable<std::pair<Reply, Error>> Fetch(Request request);

// "Content-type" -> "Content-Type"; keys holding characters outside the
// token set are returned unchanged.
std::string CanonicalKey(std::string key);

}  // namespace platform::http_client
