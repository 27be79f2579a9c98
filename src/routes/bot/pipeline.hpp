// What happens to every decoded chat message, in a fixed order: the steps
// that record its sender, answer it and query the contact list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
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

// A chat message as its steps hold it across their waits: the decoded
// record until the dialogue begins, and from then on only what the dialogue
// and the contact list read (the record's owner is let go then, and with
// it the event's memory unless something else still holds it).
struct HeldMessage {
  std::shared_ptr<const MessageInfo> record;
  Said said;  // filled as the dialogue begins
};

// The steps for one message in their fixed order: the avatar, the contact
// row, the dialogue (a text longer than kLongestText is not interpreted;
// one line says so) and the contact list. The avatar and the contact row
// are the sender's phone address's (routes/events/sender.hpp); a LID sender
// without one gets them under its LID address, after one line saying its
// phone is unknown. A gateway transport failure in any step ends the run
// there. Built once, on parts that outlive it; the dialogue is built with
// it.
class Pipeline {
 public:
  static constexpr std::size_t kSteps = 4;

  explicit Pipeline(const MessageSteps& s) : s_(s), dialogue_(ServiceDialogue(s)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Runs every step on the message.
  boost::asio::awaitable<void> Run(std::shared_ptr<const MessageInfo> record) const;
  // Starts step `step` (below kSteps) on the message: its console lines,
  // then the awaitable of its wait. A plain call, for a coroutine of the
  // caller's to await in turn: no frame of the pipeline's own stays alive
  // through a dialogue's pauses. The caller holds the message until the
  // awaitable is done.
  boost::asio::awaitable<void> Step(std::size_t step, HeldMessage& message) const;

 private:
  const MessageSteps& s_;
  const Dialogue dialogue_;
};

}  // namespace routes
