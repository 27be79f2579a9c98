// The message pipeline: what happens to every decoded chat message, in a
// fixed order, on a thread of the webhook request's own (its reply waits
// for the end). A gateway transport failure in any step ends the request
// there.
#include "routes/pipeline.hpp"

#include "conn/querys.hpp"
#include "routes/analisis.hpp"
#include "routes/webpost.hpp"

namespace routes {

void pipeline(const MessageInfo& u) {
  GetAvatar(u.Info.Sender);
  conn::InsertContact(u.Info.PushName, u.Info.Sender, u.Info.Sender + ".png");
  AnalisisInfo(u);
  GetContactos(u.Info.Sender);
}

}  // namespace routes
