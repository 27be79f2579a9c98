// The benches' stand-in messaging gateway: one thread, one event loop, no
// thread per connection, so that tens of thousands of dialogues' gateway
// calls at once are served at once. Two roles, each a program run:
//   standin_gateway serve --port N [--log FILE]
//     Answers the service's calls as the tests' stand-in does
//     (support::FakeGateway's default answers: texts sent, an avatar, two
//     contacts, the picture). With --log, every call but picture downloads
//     is one line "<CLOCK_MONOTONIC ns> <path> <Phone> <Body>" (Body: the
//     text sent, empty for the other calls), written as it arrives.
//   standin_gateway deliver --port N --plan FILE --log FILE
//                   [--timeout S] [--retries N] [--retry-delay S] [--name NAME]
//     Delivers chat messages to http://127.0.0.1:N/webhook the way current
//     gateways do, in their form format (instanceName, jsonData, userID):
//     each delivery waits --timeout seconds (30) for the reply, then gives
//     up on it; without a 2xx reply (or with none) it is delivered again,
//     the n-th retry after --retry-delay x 2^(n-1) seconds (30, so 30, 60,
//     120, 240 s), at most --retries times (4). The
//     plan has one message a line: "<offset ms> <chat> <message ID> <text>",
//     the offset counted from the start. Every attempt carries the header
//     "X-Delivery: <name>.<line index>.<attempt>" (for a load balancer's
//     log; the name tells runs apart) and
//     is one line of the log: "<index> <attempt> <start ns> <end ns>
//     <status or timeout or error>". Ends when every delivery has ended.
// Loopback only; serve runs until SIGINT or SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/gateway_form.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

long long Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}



//---------------------------------------------------------------------------
// serve

struct Server {
  std::string url;
  std::FILE* log = nullptr;  // line-buffered; nullptr: no log
};

asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<Server> server) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> message;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, message, kTuple);
    if (ec) break;
    support::GatewayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (auto url = boost::urls::parse_uri_reference(request.target); url) {
      request.path = std::string(url->encoded_path());
      request.query = std::string(url->encoded_query());
    }
    request.body = std::move(message.body());
    request.time = Clock::now();
    if (server->log != nullptr && request.path.rfind("/pictures/", 0) != 0) {
      const std::string body = request.path == "/chat/send/text" ? support::JsonString(request.body, "Body") : "";
      std::fprintf(server->log, "%lld %s %s %s\n", Nanoseconds(request.time), request.path.c_str(),
                   support::JsonString(request.body, "Phone").c_str(), body.c_str());
    }
    const support::GatewayAnswer answer = support::FakeGateway::DefaultAnswerAt(request, server->url);
    auto reply = answer.Reply(message.keep_alive());
    auto [write_ec, written] = co_await bhttp::async_write(socket, reply, kTuple);
    if (write_ec || !message.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor, std::shared_ptr<Server> server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors for a moment: try again shortly rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), server), asio::detached);
  }
}

//---------------------------------------------------------------------------
// deliver

struct Message {
  std::chrono::milliseconds offset{};
  std::string chat, id, text;
};

struct Delivery {
  unsigned short port = 0;
  std::chrono::seconds timeout{30};
  unsigned retries = 4;
  std::chrono::seconds retry_delay{30};
  std::string name;
  Clock::time_point start;
  std::FILE* log = nullptr;
  std::size_t pending = 0;
};

std::string Envelope(const Message& m) {
  boost::json::object info{{"Chat", m.chat},           {"Sender", m.chat},   {"IsFromMe", false},
                           {"IsGroup", false},         {"ID", m.id},         {"Type", "text"},
                           {"PushName", "Bench"},      {"Timestamp", "2026-12-15T08:00:00-06:00"}};
  boost::json::object event{{"Info", info}, {"Message", boost::json::object{{"conversation", m.text}}}};
  return support::GatewayEnvelope(event, "Message");
}

// One attempt: the reply's status, "timeout" or "error".
asio::awaitable<std::string> Attempt(const Delivery& d, const std::string& body, const std::string& tag) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole attempt: connecting, writing and reading.
  stream.expires_after(d.timeout);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), d.port);
  auto [connect_ec] = co_await stream.async_connect(to, kTuple);
  if (connect_ec) co_return connect_ec == beast::error::timeout ? "timeout" : "error";
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/webhook", 11);
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(d.port));
  request.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  request.set("X-Delivery", tag);
  request.keep_alive(false);
  request.body() = body;
  request.prepare_payload();
  auto [write_ec, written] = co_await bhttp::async_write(stream, request, kTuple);
  if (write_ec) co_return write_ec == beast::error::timeout ? "timeout" : "error";
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> reply;
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, reply, kTuple);
  if (read_ec) co_return read_ec == beast::error::timeout ? "timeout" : "error";
  co_return std::to_string(reply.result_int());
}

asio::awaitable<void> Deliver(Delivery& d, const Message& m, std::size_t index) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(d.start + m.offset);
  co_await timer.async_wait(kTuple);
  const std::string body = support::CurrentForm(Envelope(m));
  for (unsigned attempt = 0;; ++attempt) {
    const auto began = Clock::now();
    const std::string outcome = co_await Attempt(d, body, d.name + "." + std::to_string(index) + "." + std::to_string(attempt));
    std::fprintf(d.log, "%zu %u %lld %lld %s\n", index, attempt, Nanoseconds(began), Nanoseconds(Clock::now()),
                 outcome.c_str());
    if (outcome.size() == 3 && outcome[0] == '2') break;
    if (attempt == d.retries) break;
    timer.expires_after(d.retry_delay * (1LL << attempt));
    co_await timer.async_wait(kTuple);
  }
  --d.pending;
}

std::vector<Message> ReadPlan(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the plan " + path);
  std::vector<Message> plan;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long offset = 0;
    Message m;
    if (!(fields >> offset >> m.chat >> m.id)) continue;
    std::getline(fields >> std::ws, m.text);
    m.offset = std::chrono::milliseconds(offset);
    plan.push_back(std::move(m));
  }
  return plan;
}

//---------------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: standin_gateway serve --port N [--log FILE]\n"
    "       standin_gateway deliver --port N --plan FILE --log FILE [--timeout S] [--retries N] [--retry-delay S]\n"
    "                               [--name NAME]\n";

std::FILE* OpenLog(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  std::setvbuf(file, nullptr, _IOLBF, 1 << 16);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string role = argv[1];
  std::string port, log, plan_path, timeout = "30", retries = "4", retry_delay = "30", name = "run";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    std::string* value = flag == "--port"      ? &port
                         : flag == "--log"     ? &log
                         : flag == "--plan"    ? &plan_path
                         : flag == "--timeout" ? &timeout
                         : flag == "--retries" ? &retries
                         : flag == "--retry-delay" ? &retry_delay
                         : flag == "--name"    ? &name
                                               : nullptr;
    if (value == nullptr) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *value = argv[i + 1];
  }
  if (port.empty() || (role != "serve" && role != "deliver") || (role == "deliver" && (plan_path.empty() || log.empty()))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    asio::io_context io(1);
    if (role == "serve") {
      auto server = std::make_shared<Server>();
      server->url = "http://127.0.0.1:" + port;
      if (!log.empty()) server->log = OpenLog(log);
      tcp::acceptor acceptor(io);
      const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port)));
      acceptor.open(at.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(at);
      // Thousands of dialogues connect at once: a short queue would turn
      // them away and time their retries by the kernel's SYN back-off.
      acceptor.listen(65535);
      asio::signal_set stop(io, SIGINT, SIGTERM);
      stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
      asio::co_spawn(io, Listen(acceptor, server), asio::detached);
      std::cerr << "stand-in gateway on " << server->url << std::endl;
      io.run();
      if (server->log != nullptr) std::fclose(server->log);
      return 0;
    }
    const std::vector<Message> plan = ReadPlan(plan_path);
    Delivery d;
    d.name = name;
    d.port = static_cast<unsigned short>(std::stoi(port));
    d.timeout = std::chrono::seconds(std::stol(timeout));
    d.retries = static_cast<unsigned>(std::stoul(retries));
    d.retry_delay = std::chrono::seconds(std::stol(retry_delay));
    d.log = OpenLog(log);
    d.pending = plan.size();
    d.start = Clock::now();
    for (std::size_t i = 0; i < plan.size(); ++i) asio::co_spawn(io, Deliver(d, plan[i], i), asio::detached);
    io.run();
    std::fclose(d.log);
    return d.pending == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "standin_gateway: " << e.what() << '\n';
    return 1;
  }
}
