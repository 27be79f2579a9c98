// The engine commands' dialogue: the checks in their order, the audit rows
// and the replies.
#include "engine/engine.hpp"

#include <utility>

#include "engine/texts.hpp"
#include "platform/console/console.hpp"

// GCC 12 inlines asio's recycling frame allocator into these coroutines'
// ramps and then takes its ::operator new for a mismatch with the frame's
// class operator delete (they pair up inside asio); nothing else here is
// affected.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace engine {
namespace {

using platform::console::Println;

// The reply to the sender after the call, by what the server answered.
constexpr std::pair<Outcome, std::string_view> kCallReplies[] = {
    {Outcome::kSent, texts::kSent},
    {Outcome::kQueued, texts::kQueued},
    {Outcome::kUnsupported, texts::kUnsupported},
    {Outcome::kFailed, texts::kFailed},
};

std::string_view CallReply(Outcome outcome) {
  for (const auto& [value, text] : kCallReplies) {
    if (value == outcome) return text;
  }
  return texts::kFailed;
}

// Every reply goes to the sender's chat address and is followed by the
// dialogue's pause, as the dialogue's ON and OFF replies are. The texts
// that take a braced list of values are filled before the co_await (GCC 12
// destroys a braced temporary made inside a co_await expression twice).
boost::asio::awaitable<void> Say(const Replies& replies, const std::string& chat, const std::string& text) {
  co_await replies.send(chat, text);
  co_await replies.pause();
}

std::string Filled(std::string_view text, Type type, std::int64_t device_id, const std::string& name) {
  return Fill(text, {{"command", std::string(TextName(type))}, {"id", std::to_string(device_id)}, {"name", name}});
}

std::string MovingText(Type type, const std::string& name, long kmh) {
  return Fill(texts::kMoving, {{"command", std::string(TextName(type))}, {"name", name}, {"speed", std::to_string(kmh)}});
}

}  // namespace

boost::asio::awaitable<bool> Commands::Answer(const std::string& text, Sender sender, Replies replies) const {
  const Said said = Read(text);
  switch (said.kind) {
    case Said::kOther:
      co_return false;
    case Said::kIncomplete:
      co_await Say(replies, sender.chat, std::string(texts::kIncomplete));
      break;
    case Said::kCommand:
      co_await Ask(said, sender, replies);
      break;
    case Said::kConfirm:
      co_await Confirm(sender, replies);
      break;
  }
  co_return true;
}

boost::asio::awaitable<bool> Commands::Decided(AuditRow row) const {
  Println("engine command:", OutcomeName(row.outcome), ApiName(row.type), "device", row.device_id, "chat", row.chat);
  parts_.counted(row.outcome);
  const auto written = co_await parts_.record(std::move(row));
  if (!written) Println("engine command: audit row not written:", written.error());
  co_return bool(written);
}

// The checks, in this order: the user lookup answered; the chat's rate; a
// registered sender; the device linked to the sender; for OFF, the vehicle
// not moving faster than the limit. Then the audit row, and only once it
// is written the pending command and the question.
boost::asio::awaitable<void> Commands::Ask(const Said& said, Sender sender, const Replies& replies) const {
  const std::string& chat = sender.chat;
  const std::string unavailable(texts::kUnavailable);
  AuditRow row{.chat = chat,
               .phone = sender.phone,
               .user_id = std::nullopt,
               .device_id = said.device_id,
               .type = said.type,
               .outcome = Outcome::kAsked,
               .http_status = std::nullopt};
  if (!sender.user) co_return co_await Say(replies, chat, unavailable);
  if (!sender.user->Phone.empty()) row.user_id = sender.user->ID;

  const auto recent = co_await parts_.recent_requests(chat);
  if (!recent) {
    Println("engine command: recent requests not counted:", recent.error());
    co_return co_await Say(replies, chat, unavailable);
  }
  if (*recent >= static_cast<std::int64_t>(limits_.per_hour)) {
    row.outcome = Outcome::kRefusedRate;
    co_await Decided(row);
    co_return co_await Say(replies, chat, std::string(texts::kTooMany));
  }

  if (sender.user->Phone.empty()) {
    row.outcome = Outcome::kRefusedNotOwner;
    co_await Decided(row);
    co_return co_await Say(replies, chat, std::string(texts::kNotRegistered));
  }

  const auto device = co_await parts_.owned(sender.user->ID, said.device_id);
  if (!device) {
    Println("engine command: device not looked up:", device.error());
    co_return co_await Say(replies, chat, unavailable);
  }
  if (!*device) {
    row.outcome = Outcome::kRefusedNotOwner;
    co_await Decided(row);
    const std::string reply = Filled(texts::kNotOwner, said.type, said.device_id, "");
    co_return co_await Say(replies, chat, reply);
  }
  const OwnedDevice& owned = **device;
  if (said.type == Type::kStop) {
    if (const auto kmh = MovingKmh(owned.position, limits_.stop_max_kmh)) {
      row.outcome = Outcome::kRefusedMoving;
      co_await Decided(row);
      const std::string reply = MovingText(said.type, owned.name, *kmh);
      co_return co_await Say(replies, chat, reply);
    }
  }

  row.outcome = Outcome::kAsked;
  if (!co_await Decided(row)) co_return co_await Say(replies, chat, unavailable);
  Pending pending{.chat = chat,
                  .phone = sender.phone,
                  .user_id = sender.user->ID,
                  .device_id = said.device_id,
                  .device_name = owned.name,
                  .type = said.type};
  const std::chrono::seconds window = limits_.confirm_window;
  const auto stored = co_await parts_.put(std::move(pending), window);
  if (!stored) {
    Println("engine command: pending command not stored:", stored.error());
    co_return co_await Say(replies, chat, unavailable);
  }
  const std::string question = Fill(texts::kConfirm, {{"command", std::string(TextName(said.type))},
                                                     {"name", owned.name},
                                                     {"id", std::to_string(said.device_id)},
                                                     {"seconds", std::to_string(window.count())}});
  co_await Say(replies, chat, question);
}

// The chat's pending command is taken (once, whichever instance gets the
// SI), checked again (still linked, for OFF still not moving), and sent.
boost::asio::awaitable<void> Commands::Confirm(Sender sender, const Replies& replies) const {
  const std::string& chat = sender.chat;
  const std::string unavailable(texts::kUnavailable);
  const auto claim = co_await parts_.take(chat);
  if (!claim) {
    Println("engine command: pending command not read:", claim.error());
    co_return co_await Say(replies, chat, unavailable);
  }
  const Pending& pending = claim->pending;
  AuditRow row{.chat = chat,
               .phone = pending.phone,
               .user_id = pending.user_id,
               .device_id = pending.device_id,
               .type = pending.type,
               .outcome = Outcome::kConfirmed,
               .http_status = std::nullopt};
  switch (claim->kind) {
    case Claim::kNone:
      co_return co_await Say(replies, chat, std::string(texts::kNothingPending));
    case Claim::kExpired:
      row.outcome = Outcome::kExpired;
      co_await Decided(row);
      co_return co_await Say(replies, chat, std::string(texts::kNothingPending));
    case Claim::kLive:
      break;
  }

  // Nothing is sent that the audit table does not show confirmed.
  row.outcome = Outcome::kConfirmed;
  if (!co_await Decided(row)) co_return co_await Say(replies, chat, unavailable);
  const auto device = co_await parts_.owned(pending.user_id, pending.device_id);
  if (!device) {
    Println("engine command: device not looked up:", device.error());
    row.outcome = Outcome::kFailed;
    co_await Decided(row);
    co_return co_await Say(replies, chat, unavailable);
  }
  if (!*device) {
    row.outcome = Outcome::kRefusedNotOwner;
    co_await Decided(row);
    const std::string reply = Filled(texts::kNotOwner, pending.type, pending.device_id, "");
    co_return co_await Say(replies, chat, reply);
  }
  if (pending.type == Type::kStop) {
    if (const auto kmh = MovingKmh((*device)->position, limits_.stop_max_kmh)) {
      row.outcome = Outcome::kRefusedMoving;
      co_await Decided(row);
      const std::string reply = MovingText(pending.type, pending.device_name, *kmh);
      co_return co_await Say(replies, chat, reply);
    }
  }

  const int status = co_await parts_.send(pending.device_id, pending.type);
  row.outcome = OutcomeOfStatus(status);
  if (status != 0) row.http_status = status;
  co_await Decided(row);
  const std::string reply = Filled(CallReply(row.outcome), pending.type, pending.device_id, pending.device_name);
  co_await Say(replies, chat, reply);
}

}  // namespace engine

#pragma GCC diagnostic pop
