// The engine commands' dialogue with stand-ins for the databases, the API
// and the gateway (the pause injected, so nothing waits): the safety rules
// where a database fails or the facts change between the question and SI.
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/await.hpp"

namespace {

using engine::Outcome;
using Awaitable = boost::asio::awaitable<void>;

platform::Error Down() { return platform::Error("database down"); }

// The world the commands see, and what they did to it.
struct World {
  std::map<std::int64_t, engine::OwnedDevice> owned;  // the user's devices
  bool tracking_down = false;
  bool put_fails = false;
  bool take_fails = false;
  std::vector<Outcome> failing_rows;  // audit rows that cannot be written
  std::optional<engine::Pending> pending;
  bool pending_expired = false;
  int status = 200;

  // Replies and pauses share one list, so a test also checks their order.
  std::vector<std::string> said;  // "<to>: <text>" and "pause"
  std::vector<Outcome> rows;
  std::vector<std::int64_t> sent;

  engine::Commands Commands() {
    engine::Parts parts{
        .owned = [this](std::int64_t, std::int64_t device) -> engine::Awaited<std::optional<engine::OwnedDevice>> {
          if (tracking_down) co_return Down();
          const auto it = owned.find(device);
          // A device that is not the user's is an empty value, not an error, so the commands can
          // tell "not yours" from "database down".
          co_return it == owned.end() ? std::nullopt : std::optional(it->second);
        },
        .recent_requests = [](std::string) -> engine::Awaited<std::int64_t> { co_return 0; },
        .put = [this](engine::Pending p, std::chrono::seconds) -> engine::Awaited<void> {
          if (put_fails) co_return Down();
          pending = p;
          co_return platform::Result<void>();
        },
        .take = [this](std::string) -> engine::Awaited<engine::Claim> {
          // A failed read leaves the pending command in place.
          if (take_fails) co_return Down();
          engine::Claim claim;
          if (pending) claim = {pending_expired ? engine::Claim::kExpired : engine::Claim::kLive, *pending};
          // Taking removes the command even when it has expired, so each question can be answered
          // once. With nothing pending, the claim keeps its default value.
          pending.reset();
          co_return claim;
        },
        .record = [this](engine::AuditRow row) -> engine::Awaited<void> {
          rows.push_back(row.outcome);
          for (Outcome failing : failing_rows) {
            if (failing == row.outcome) co_return Down();
          }
          co_return platform::Result<void>();
        },
        .send = [this](std::int64_t device, engine::Type) -> boost::asio::awaitable<int> {
          // The call is noted whatever status it returns; an empty sent means that the API was
          // never called.
          sent.push_back(device);
          co_return status;
        },
    };
    return engine::Commands(std::move(parts), engine::Limits{});
  }

  // Runs one text from the user Ana to its end. The result is true when the commands took the text
  // and false when they left it to the rest of the dialogue.
  bool Answer(const engine::Commands& commands, const std::string& text) {
    const std::string chat = "18095550001@s.whatsapp.net";
    const std::string phone = "18095550001";
    const functions::Lookup<functions::Usuario> user = functions::Usuario{.ID = 1, .Name = "Ana", .Phone = phone};
    engine::Replies replies{
        .send = [this](const std::string& to, const std::string& text) -> Awaitable {
          said.push_back(to + ": " + text);
          co_return;
        },
        .pause = [this]() -> Awaitable {
          said.push_back("pause");
          co_return;
        },
    };
    return support::Await(commands.Answer(text, {chat, phone, user}, replies));
  }
};

const std::string kTo = "18095550001@s.whatsapp.net: ";
const std::string kUnavailable = kTo + "Servicio no disponible en este momento, intente mas tarde";

TEST(EngineCommands, OtherTextsAreLeftToTheDialogue) {
  World world;
  const auto commands = world.Commands();
  EXPECT_FALSE(world.Answer(commands, "UBICACION 12"));
  EXPECT_FALSE(world.Answer(commands, "HOLA"));
  EXPECT_TRUE(world.said.empty());
  EXPECT_TRUE(world.Answer(commands, "ON"));
  // The two spaces before "incompleto" are part of the expected text.
  EXPECT_EQ(world.said, (std::vector<std::string>{kTo + "Comando invalido o  incompleto", "pause"}));
}

// The first table breaks something at the question, the second between the question and SI. In
// every case the user gets one reply and the API is not called.
TEST(EngineCommands, NothingIsSentThatWasNotAuditedOrWhenADatabaseFails) {
  const engine::OwnedDevice truck{.name = "Camion", .position = std::nullopt};
  const struct {
    const char* name;
    void (*set_up)(World&);
    std::vector<Outcome> rows;
  } cases[] = {
      {"tracking database down at the question", [](World& w) { w.tracking_down = true; }, {}},
      {"the pending command not stored", [](World& w) { w.put_fails = true; }, {Outcome::kAsked}},
      {"the asked row not written",
       [](World& w) { w.failing_rows = {Outcome::kAsked}; },
       {Outcome::kAsked}},
  };
  // With the tracking database down, the device can't be looked up and no row is expected. The
  // other two cases expect the asked row, in the last one because the attempt to write it is
  // noted.
  for (const auto& c : cases) {
    World world;
    world.owned[12] = truck;
    c.set_up(world);
    const auto commands = world.Commands();
    world.Answer(commands, "OFF 12");
    EXPECT_EQ(world.said, (std::vector<std::string>{kUnavailable, "pause"})) << c.name;
    EXPECT_EQ(world.rows, c.rows) << c.name;
    world.said.clear();
    // The fault is still in place when SI comes. Only the absence of a call is checked, not the
    // reply.
    world.Answer(commands, "SI");
    EXPECT_TRUE(world.sent.empty()) << c.name;
  }

  // The rows show how far SI got. If the pending command can't be read, nothing follows the asked
  // row; if the confirmed row can't be written, the command stops there. The device is looked up
  // again after confirmation, so a lost link or a moving vehicle still refuses it: 20 knots is
  // 37.04 km/h, shown as 37. An expired command gets its own row.
  const struct {
    const char* name;
    void (*at_si)(World&);
    std::vector<Outcome> rows;
    std::string reply;
  } at_si[] = {
      {"the pending command not read", [](World& w) { w.take_fails = true; }, {Outcome::kAsked}, kUnavailable},
      {"the confirmed row not written",
       [](World& w) { w.failing_rows = {Outcome::kConfirmed}; },
       {Outcome::kAsked, Outcome::kConfirmed},
       kUnavailable},
      {"tracking database down at SI",
       [](World& w) { w.tracking_down = true; },
       {Outcome::kAsked, Outcome::kConfirmed, Outcome::kFailed},
       kUnavailable},
      {"the device unlinked meanwhile",
       [](World& w) { w.owned.clear(); },
       {Outcome::kAsked, Outcome::kConfirmed, Outcome::kRefusedNotOwner},
       kTo + "El dispositivo 12 no esta asociado a su cuenta"},
      {"the vehicle moving by now",
       [](World& w) { w.owned[12].position = engine::LastPosition{.speed_knots = 20, .age_seconds = 5}; },
       {Outcome::kAsked, Outcome::kConfirmed, Outcome::kRefusedMoving},
       kTo + "El vehiculo Camion esta en movimiento a 37 km/h; el comando de DESACTIVACION no se envio"},
      {"past the window",
       [](World& w) { w.pending_expired = true; },
       {Outcome::kAsked, Outcome::kExpired},
       kTo + "No hay comando pendiente de confirmar"},
  };
  for (const auto& c : at_si) {
    World world;
    world.owned[12] = truck;
    const auto commands = world.Commands();
    world.Answer(commands, "OFF 12");
    // The question was asked with everything working; the change comes only now. said is cleared
    // to leave the reply to SI alone, while rows keeps the asked row.
    c.at_si(world);
    world.said.clear();
    EXPECT_TRUE(world.Answer(commands, "SI"));
    EXPECT_EQ(world.said, (std::vector<std::string>{c.reply, "pause"})) << c.name;
    EXPECT_EQ(world.rows, c.rows) << c.name;
    EXPECT_TRUE(world.sent.empty()) << c.name;
  }
}

TEST(EngineCommands, TheAnswerComesAfterTheCallWithThePause) {
  World world;
  // An unknown position does not hold the command back.
  world.owned[12] = {.name = "Camion", .position = std::nullopt};
  // The server's 202 means that it keeps the command for a device that is not connected, hence the
  // second reply and the kQueued row below.
  world.status = 202;
  const auto commands = world.Commands();
  world.Answer(commands, "ON 12");
  world.Answer(commands, "SI");
  EXPECT_EQ(world.sent, (std::vector<std::int64_t>{12}));
  // Each reply is followed by its own pause. The second text depends on the status, so it can only
  // be chosen once the call has returned.
  EXPECT_EQ(world.said,
            (std::vector<std::string>{
                kTo + "Para confirmar el comando de ACTIVACION del dispositivo Camion (ID 12) responda SI en los "
                      "proximos 60 segundos",
                "pause",
                kTo + "El dispositivo Camion no esta conectado; el comando de ACTIVACION se enviara cuando se conecte",
                "pause"}));
  EXPECT_EQ(world.rows, (std::vector<Outcome>{Outcome::kAsked, Outcome::kConfirmed, Outcome::kQueued}));
}

}  // namespace
