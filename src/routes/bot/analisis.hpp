// The command dialogue: reads one chat message and answers it (HOLA, ON id,
// OFF id, ESTATUS id), recognising the sender by phone number.
#pragma once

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

// The longest message text that is interpreted, in bytes: more than the
// network carries in one message, so a longer text is no user's command.
// Bounding it bounds the interpretation's work and memory (the word split
// makes one entry per space).
inline constexpr std::size_t kLongestText = 64 * 1024;

// What the dialogue uses of the world outside: the tracking queries, the
// gateway and the clock. The service uses ServiceDialogue (pipeline.hpp); tests put
// their own in.
// A lookup that fails (rather than finding nothing) makes the dialogue tell
// the sender the service is unavailable and end.
struct Dialogue {
  std::function<functions::Lookup<functions::Usuario>(const std::string&)> GetUserData;
  std::function<functions::Lookup<std::vector<functions::Devices>>(long long)> GetDispositivos;
  std::function<functions::Lookup<std::tuple<bool, std::string, std::string>>(long long)>
      GetPositions;
  std::function<void(const std::string&, const std::string&)> SendMsg;
  std::function<void()> Pause;
  std::string mapsSearchURL;
};

// Interprets the message and sends the replies. A gateway transport failure
// propagates and ends the interpretation.
void AnalisisInfo(const MessageInfo& u, const Dialogue& d);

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
