// A stand-in messaging gateway for tests: an HTTP server on 127.0.0.1 that
// records every request and answers by scenario. By default it answers as
// current gateways do: "/chat/send/text" with success, "/user/avatar" (a
// POST; a GET gets an empty 405) with code 200 and a picture URL pointing
// back at itself ("/pictures/..."), and "/user/contacts" with two
// contacts. Set to the old avatar method, it takes the avatar request as
// GET only and answers a POST with an empty 405, as gateways before late
// 2022 did. Requests in absolute form (as a client sends them to a
// proxy) are recorded and answered alike, so an instance also serves as a
// proxy stand-in.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

struct GatewayRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target's path
  std::string query;   // the target's query, without "?", as sent
  std::map<std::string, std::string> headers;  // keys in lower case
  std::string body;
  std::chrono::steady_clock::time_point time;  // arrival
  int connection = 0;  // TCP connection it came on, numbered from 1

  std::string Header(const std::string& lower_case_name) const;
  // A query parameter's raw value, or nullopt.
  std::optional<std::string> Query(const std::string& name) const;
};

struct GatewayAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without a reply
  std::string raw;    // when set: these bytes as the whole reply, then close
  // After raw (sent at once, possibly empty): these bytes one at a time,
  // trickle apart (a peer that trickles), until all are sent or the client
  // goes away; then close.
  std::string trickled = {};
  std::chrono::milliseconds trickle{0};

  static GatewayAnswer Json(std::string body, unsigned status = 200);
  static GatewayAnswer Redirect(std::string location, unsigned status = 302);
  static GatewayAnswer Drop();
  static GatewayAnswer Raw(std::string bytes);
  static GatewayAnswer Trickle(std::string at_once, std::string trickled, std::chrono::milliseconds interval);

  // The answer as an HTTP/1.1 reply: status, headers and body (drop, raw
  // and trickled are for the server to carry out itself).
  boost::beast::http::response<boost::beast::http::string_body> Reply(bool keep_alive) const;
};

// A string member of a JSON body (a request's "Phone" or "Body"), or "".
std::string JsonString(const std::string& body, const char* key);

// A text the service sent through "/chat/send/text".
struct SentText {
  std::string recipient;  // "Phone"
  std::string body;       // "Body"
  std::string id;         // "Id"
  std::string stanza_id;  // "ContextInfo"."StanzaId"
  std::string participant;
  std::chrono::steady_clock::time_point time;
};

// The method the stand-in takes avatar requests by; the other gets an
// empty 405.
enum class AvatarMethod { kPostOnly, kGetOnly };

class FakeGateway {
 public:
  // Returns the answer for a request, or nullopt for the default answer.
  using Scenario = std::function<std::optional<GatewayAnswer>(const GatewayRequest&)>;

  // Listens on 127.0.0.1 at the port (0: any free port).
  explicit FakeGateway(unsigned short port = 0);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  unsigned short Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"

  void SetScenario(Scenario scenario);
  // kPostOnly (current gateways) unless set.
  void SetAvatarMethod(AvatarMethod method);
  // Keeps every request and sent text for Requests() and Sent() (the
  // default); a stand-in that runs for long (the demo, the bench) keeps none.
  void KeepRecords(bool keep);
  // Called with every request as it arrives, on its connection's thread.
  using Observer = std::function<void(const GatewayRequest&)>;
  void OnRequest(Observer observer);
  // The answer given when the scenario has none.
  GatewayAnswer DefaultAnswer(const GatewayRequest& request) const;
  // The same for a stand-in reachable at url ("http://127.0.0.1:<port>"),
  // for other servers that answer as this one does (bench/standin_gateway).
  static GatewayAnswer DefaultAnswerAt(const GatewayRequest& request, const std::string& url,
                                       AvatarMethod avatar_method = AvatarMethod::kPostOnly);
  // The bytes served under "/pictures/" (a small JPEG-like blob).
  static const std::string& Picture();

  // Everything received so far, in arrival order.
  std::vector<GatewayRequest> Requests() const;
  std::vector<GatewayRequest> Requests(const std::string& path) const;
  std::vector<SentText> Sent() const;
  int Connections() const { return connections_.load(); }

  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForSent(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  GatewayAnswer Answer(const GatewayRequest& request);

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Scenario scenario_;
  Observer observer_;
  AvatarMethod avatar_method_ = AvatarMethod::kPostOnly;
  bool keep_records_ = true;
  std::vector<GatewayRequest> requests_;
  std::vector<SentText> sent_;
  std::vector<int> open_fds_;
  std::vector<std::thread> sessions_;
};

// Removes the proxy variables from the environment so that requests reach
// the stand-ins directly.
void ClearProxyEnvironment();

}  // namespace support
