// The message pipeline, as a coroutine: the gateway, the databases and the
// dialogue's pauses are awaited, so a message that waits holds no thread
// and no event loop.
#include "routes/bot/pipeline.hpp"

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

boost::asio::awaitable<void> Pipeline(const MessageSteps& s, const MessageInfo& u) {
  // The avatar and the contact row are the phone address's (a LID sender's
  // SenderAlt); the contact list is asked for with the chat address.
  const std::string& phone_address = SenderPhoneAddress(u.Info);
  if (SenderPhoneUnknown(u.Info)) {
    platform::console::Println("Sender's phone unknown:", u.Info.Sender,
                               "is a LID address and the event gives no phone address for it");
  }
  co_await s.gateway.GetAvatar(phone_address);
  co_await s.contacts.InsertContact(u.Info.PushName, phone_address, phone_address + ".png");
  if (const std::size_t size = MessageText(u).size(); size > kLongestText) {
    platform::console::Println("webhook: message text of " + std::to_string(size) + " bytes is longer than " +
                               std::to_string(kLongestText) + "; not interpreted");
  } else {
    const Dialogue dialogue = ServiceDialogue(s);
    co_await AnalisisInfo(u, dialogue);
  }
  co_await s.gateway.GetContactos(u.Info.Sender);
}

}  // namespace routes
