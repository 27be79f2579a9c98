// The message pipeline: its steps are plain calls that print their lines
// and return the awaitable of their wait (the gateway, the databases, the
// dialogue), so a message that waits holds no thread and no event loop,
// and the caller's one coroutine awaits them in turn.
#include "routes/bot/pipeline.hpp"

#include <iterator>
#include <string>

#include "platform/console/console.hpp"
#include "routes/events/sender.hpp"

namespace routes {

std::string_view PipelineSkipped(const MessageInfo& u) {
  if (u.Info.IsFromMe) return "webhook: message sent by this account; no steps run";
  if (u.Info.Sender.empty()) return "webhook: message without a sender address; no steps run";
  return {};
}

// The lambdas below are not coroutines: each returns the awaitable of a
// call whose arguments the caller holds while it awaits it.
Dialogue ServiceDialogue(const MessageSteps& s) {
  Dialogue dialogue{
      [&s](const std::string& phone) { return s.tracking.GetUserData(phone); },
      [&s](long long user_id) { return s.tracking.GetDispositivos(user_id); },
      [&s](long long position_id) { return s.tracking.GetPositions(position_id); },
      [&s](const std::string& phone, const std::string& text) { return s.gateway.SendMsg(phone, text); },
      s.pause,
      s.maps_search_url,
      nullptr,
      s.set_alerts_muted,
  };
  if (s.engine != nullptr) {
    dialogue.EngineCommand = [&s, replies = engine::Replies{dialogue.SendMsg, s.pause}](
                                 const std::string& text, const std::string& chat, const std::string& phone,
                                 const functions::Lookup<functions::Usuario>& user) {
      return s.engine->Answer(text, {chat, phone, user}, replies);
    };
  }
  return dialogue;
}

namespace {

using Awaitable = boost::asio::awaitable<void>;

Awaitable Nothing() { co_return; }

// The avatar and the contact row are the phone address's (a LID sender's
// SenderAlt); the contact list is asked for with the chat address.
Awaitable AvatarStep(const MessageSteps& s, const Dialogue&, HeldMessage& m) {
  const Info& info = m.record->Info;
  if (SenderPhoneUnknown(info)) {
    platform::console::Println("Sender's phone unknown:", info.Sender,
                               "is a LID address and the event gives no phone address for it");
  }
  return s.gateway.GetAvatar(SenderPhoneAddress(info));
}

// A coroutine, to drop the insert's result (the contact book prints its
// own lines); it lasts as long as the insert.
Awaitable ContactStep(const MessageSteps& s, const Dialogue&, HeldMessage& m) {
  const Info& info = m.record->Info;
  const std::string& phone_address = SenderPhoneAddress(info);
  co_await s.contacts.InsertContact(info.PushName, phone_address, phone_address + ".png");
}

// The dialogue's preamble is the last use of the record: from here on the
// message is what the dialogue was told.
Awaitable DialogueStep(const MessageSteps&, const Dialogue& dialogue, HeldMessage& m) {
  const MessageInfo& u = *m.record;
  const std::size_t size = MessageText(u).size();
  const bool interpreted = size <= kLongestText;
  if (interpreted) {
    PrintPreamble(u);
    m.said = SaidIn(u);
  } else {
    platform::console::Println("webhook: message text of " + std::to_string(size) + " bytes is longer than " +
                               std::to_string(kLongestText) + "; not interpreted");
    m.said.sender = u.Info.Sender;
  }
  m.record.reset();
  return interpreted ? Interpret(m.said, dialogue) : Nothing();
}

Awaitable ContactListStep(const MessageSteps& s, const Dialogue&, HeldMessage& m) {
  return s.gateway.GetContactos(m.said.sender);
}

// In their order.
constexpr Awaitable (*kStepTable[])(const MessageSteps&, const Dialogue&, HeldMessage&) = {
    AvatarStep,
    ContactStep,
    DialogueStep,
    ContactListStep,
};
static_assert(std::size(kStepTable) == Pipeline::kSteps);

}  // namespace

Awaitable Pipeline::Step(std::size_t step, HeldMessage& message) const {
  return kStepTable[step](s_, dialogue_, message);
}

Awaitable Pipeline::Run(std::shared_ptr<const MessageInfo> record) const {
  HeldMessage message{.record = std::move(record), .said = {}};
  for (std::size_t step = 0; step < kSteps; ++step) co_await Step(step, message);
}

}  // namespace routes
