// What happens to every decoded chat message, as a coroutine of the webhook
// request's own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "routes/bot/analisis.hpp"
#include "routes/events/messageinfo.hpp"

namespace routes {

struct Service;

// Why a message runs no steps at all, as the line printed for it; empty
// when it runs them. The account's own messages are not answered (a gateway
// that echoes outgoing texts would otherwise make the account talk to
// itself), and a message without a sender has nobody to record or answer.
std::string_view PipelineSkipped(const MessageInfo& u);

// The dialogue on the service's tracking store (its lookups run on the
// tracking database's threads), gateway, pause and map site.
Dialogue ServiceDialogue(const Service& s);

// Runs the steps for one message in their fixed order, on the service's
// gateway, contact book (its upsert runs on the contacts database's
// threads) and dialogue; a text longer than kLongestText is not
// interpreted (one line says so). The avatar and the contact row are the
// sender's phone address's (routes/events/sender.hpp); a LID sender
// without one gets them under its LID address, after one line saying its
// phone is unknown. u is held by the caller until the end.
boost::asio::awaitable<void> Pipeline(const Service& s, const MessageInfo& u);

}  // namespace routes
