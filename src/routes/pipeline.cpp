// The message pipeline: what happens to every decoded chat message, in a
// fixed order, on a thread of the webhook request's own (its reply waits
// for the end). A gateway transport failure in any step ends the request
// there.
#include "routes/pipeline.hpp"

#include <string>

#include "conn/querys.hpp"
#include "platform/console.hpp"
#include "routes/analisis.hpp"
#include "routes/webpost.hpp"

namespace routes {

std::string_view pipelineSkipped(const MessageInfo& u) {
  if (u.Info.IsFromMe) return "webhook: message sent by this account; no steps run";
  if (u.Info.Sender.empty()) return "webhook: message without a sender address; no steps run";
  return {};
}

void pipeline(const MessageInfo& u) {
  GetAvatar(u.Info.Sender);
  conn::InsertContact(u.Info.PushName, u.Info.Sender, u.Info.Sender + ".png");
  if (const std::size_t size = u.Message.Conversation.size(); size > kLongestText) {
    platform::console::Println("webhook: message text of " + std::to_string(size) + " bytes is longer than " +
                               std::to_string(kLongestText) + "; not interpreted");
  } else {
    AnalisisInfo(u);
  }
  GetContactos(u.Info.Sender);
}

}  // namespace routes
