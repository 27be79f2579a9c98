// ON and OFF as commands to the vehicle, when the TRACKING_API_* settings
// turn them on: the sender asks ("OFF 12"), is checked (rate limit,
// registered, owner of the device in tc_user_device, for OFF not moving
// fast), confirms within the window with SI, is checked again, and the
// tracking server's command API is called; the sender is told truthfully
// what came of it. Every decision is one row of the audit table and one
// count on /metrics. The dialogue hands each upper-cased chat text here
// before its own command table (routes/bot/analisis.cpp); a text that is
// none of ON id, OFF id, ON, OFF or SI goes back to the table.
//
// The replies go to the sender's chat address, each followed by the
// dialogue's pause; the one after SI comes once the call has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/decision.hpp"
#include "engine/stores.hpp"
#include "functions/functions.hpp"

namespace engine {

// The settings' limits.
struct Limits {
  std::chrono::seconds confirm_window{60};
  double stop_max_kmh = 20;
  unsigned per_hour = 10;
};

// What the commands use of the world, each awaited: the stores and the
// API (see Wire below for the service's), and a count per outcome. Tests
// put stand-ins in.
struct Parts {
  std::function<Awaited<std::optional<OwnedDevice>>(std::int64_t user_id, std::int64_t device_id)> owned;
  std::function<Awaited<std::int64_t>(std::string chat)> recent_requests;
  std::function<Awaited<void>(Pending pending, std::chrono::seconds window)> put;
  std::function<Awaited<Claim>(std::string chat)> take;
  std::function<Awaited<void>(AuditRow row)> record;
  // The command sent; the server's HTTP status, 0 for none.
  std::function<boost::asio::awaitable<int>(std::int64_t device_id, Type type)> send;
  std::function<void(Outcome outcome)> counted = [](Outcome) {};
};

// The dialogue's means of answering: a text to a recipient, the pause.
struct Replies {
  std::function<boost::asio::awaitable<void>(const std::string& to, const std::string& text)> send;
  std::function<boost::asio::awaitable<void>()> pause;
};

// Who wrote: the chat address, the phone number it was looked up by, and
// the user found (an empty Phone: not registered; an error: the lookup
// failed).
struct Sender {
  const std::string& chat;
  const std::string& phone;
  const functions::Lookup<functions::Usuario>& user;
};

class Commands {
 public:
  Commands(Parts parts, Limits limits) : parts_(std::move(parts)), limits_(limits) {}

  // Answers the text when it is an engine command (true); false, with
  // nothing done, when it is not. text is upper case. A gateway failure
  // propagates as the dialogue's do.
  boost::asio::awaitable<bool> Answer(const std::string& text, Sender sender, Replies replies) const;

 private:
  boost::asio::awaitable<void> Ask(const Said& said, Sender sender, const Replies& replies) const;
  boost::asio::awaitable<void> Confirm(Sender sender, const Replies& replies) const;
  // Records the row and counts it; false when it could not be written
  // (printed).
  boost::asio::awaitable<bool> Decided(AuditRow row) const;

  Parts parts_;
  Limits limits_;
};

}  // namespace engine
