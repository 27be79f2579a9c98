// What happens to every decoded chat message, in a fixed order: the steps
// that record its sender, answer it and query the contact list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "conn/querys.hpp"
#include "engine/engine.hpp"
#include "functions/functions.hpp"
#include "routes/bot/analisis.hpp"
#include "routes/events/messageinfo.hpp"
#include "routes/gateway/webpost.hpp"

namespace routes {

// The parts a message's steps use: the tracking store, the contact book,
// the gateway, the pause between dialogue replies and the map site. The
// service builds it from its own parts (BuildService); tests put stand-ins
// in. It holds references: the parts outlive every message.
struct MessageSteps {
  const functions::Tracking& tracking;
  const conn::ContactBook& contacts;
  Messenger& gateway;
  std::function<boost::asio::awaitable<void>()> pause;
  std::string maps_search_url;
  // ON, OFF and SI as engine commands; none: ON and OFF acknowledged only.
  const engine::Commands* engine = nullptr;
  // The alerts' mute (see Dialogue::SetAlertsMuted); empty when they are off.
  std::function<boost::asio::awaitable<platform::Result<void>>(const std::string&, bool)> set_alerts_muted = {};
};

// Why a message runs no steps at all, as the line printed for it; empty
// when it runs them. The account's own messages are not answered (a gateway
// that echoes outgoing texts would otherwise make the account talk to
// itself), and a message without a sender has nobody to record or answer.
std::string_view PipelineSkipped(const MessageInfo& u);

// The dialogue on the steps' tracking store, gateway, pause and map site.
Dialogue ServiceDialogue(const MessageSteps& s);

// Runs the steps for one message in their fixed order: the avatar, the
// contact row, the dialogue (a text longer than kLongestText is not
// interpreted; one line says so) and the contact list. The avatar and the
// contact row are the sender's phone address's (routes/events/sender.hpp);
// a LID sender without one gets them under its LID address, after one line
// saying its phone is unknown. A gateway transport failure in any step
// ends the run there. u is held by the caller until the end.
boost::asio::awaitable<void> Pipeline(const MessageSteps& s, const MessageInfo& u);

}  // namespace routes
