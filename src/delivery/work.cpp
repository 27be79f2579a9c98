// The chat message as a kind of queued work.
#include "delivery/work.hpp"

#include <memory>
#include <utility>

#include "platform/console/console.hpp"
#include "routes/events/messageinfo.hpp"

namespace delivery {

std::string MessageWork::Describe(const QueuedWork& item) const {
  return "message " + item.key + " in chat " + item.chat;
}

boost::asio::awaitable<void> MessageWork::Run(const QueuedWork& item) const {
  auto [info, decode_error] = routes::UnmarshalMessageInfo(item.payload);
  if (decode_error) platform::console::Println(decode_error);
  return pipeline_.Run(std::make_shared<const routes::MessageInfo>(std::move(info)));
}

}  // namespace delivery
