// The command dialogue: reads one chat message and answers it (HOLA, ON id,
// OFF id, ESTATUS id), recognising the sender by phone number.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "functions/functions.hpp"
#include "routes/events/messageinfo.hpp"

namespace routes {

// The pause after most replies.
inline constexpr std::chrono::seconds kReplyPause{4};

// The path of the ESTATUS link after the map site; the query follows,
// "lat,lon". Alerts link to a position the same way.
inline constexpr std::string_view kMapsSearchPath = "/maps/search/?api=1&query=";

// The longest message text that is interpreted, in bytes: more than the
// network carries in one message, so a longer text is no user's command.
// Bounding it bounds the interpretation's work and memory (the word split
// makes one entry per space).
inline constexpr std::size_t kLongestText = 64 * 1024;

// What the dialogue uses of the world outside: the tracking queries, the
// gateway and the clock, each awaited (the dialogue is a coroutine on an
// event loop: none of them may block it). The service uses ServiceDialogue
// (pipeline.hpp); tests put their own in. Arguments are passed by
// reference: each call is awaited where it is made.
// A lookup that fails (rather than finding nothing) makes the dialogue tell
// the sender the service is unavailable and end.
template <class T>
using Awaited = boost::asio::awaitable<T>;
struct Dialogue {
  std::function<Awaited<functions::Lookup<functions::Usuario>>(const std::string&)> GetUserData;
  std::function<Awaited<functions::Lookup<std::vector<functions::Devices>>>(long long)> GetDispositivos;
  std::function<Awaited<functions::Lookup<std::tuple<bool, std::string, std::string>>>(long long)>
      GetPositions;
  std::function<Awaited<void>(const std::string&, const std::string&)> SendMsg;
  std::function<Awaited<void>()> Pause;
  std::string mapsSearchURL;
  // Engine commands (src/engine/), when on: given the upper-cased text, the
  // chat address, the phone number and the user looked up, answers ON id,
  // OFF id, ON, OFF and SI (true), or leaves the text to the command table,
  // whose ON and OFF rows it then replaces (false). Empty: off.
  std::function<Awaited<bool>(const std::string&, const std::string&, const std::string&,
                              const functions::Lookup<functions::Usuario>&)>
      EngineCommand;
  // ALERTAS NO (true) / ALERTAS SI (false) for a registered phone's digits;
  // empty when alerts are off, and the two texts are then no command.
  std::function<Awaited<platform::Result<void>>(const std::string&, bool)> SetAlertsMuted = {};
};

// The pause between replies as the service makes it: a timer on the
// awaiting coroutine's event loop, so no thread is held while it runs.
boost::asio::awaitable<void> TimerPause(std::chrono::milliseconds pause);

// Interprets the message and sends the replies. A gateway transport failure
// propagates and ends the interpretation. It is PrintPreamble, then
// Interpret with what the message says (SaidIn).
boost::asio::awaitable<void> AnalisisInfo(const MessageInfo& u, const Dialogue& d);

// The two halves of AnalisisInfo, for a caller that lets go of the message
// in between: the interpretation reads three of its fields, and a dialogue
// waits through its pauses for about a minute.

// What the interpretation reads of a message.
struct Said {
  std::string sender;        // Info.Sender: the chat address the replies go to
  std::string text;          // the text in upper case
  std::string phone_number;  // of the sender's phone address: how the sender is looked up
};
Said SaidIn(const MessageInfo& u);
// The dialogue's console lines about the message, before anything else.
void PrintPreamble(const MessageInfo& u);
// Looks the sender up and answers the text. The caller holds `said` until
// it ends.
boost::asio::awaitable<void> Interpret(const Said& said, const Dialogue& d);

// Decimal text of an integer.
std::string int2string(long long q);

//---------------------------------------------------------------------------
// The pieces of the interpretation, exposed for their own tests.

// Upper case, character by character, with the simple Unicode mapping.
std::string UpperCase(std::string_view text);
// The text split at every single space; the words point into the text.
std::vector<std::string_view> Words(std::string_view text);
// A device ID: digits with at most one leading sign, anything else 0,
// saturating at the 64-bit limits.
std::int64_t DeviceID(std::string_view word);

}  // namespace routes
