// The engine commands' rules: what a text asks for, the moving vehicle, the
// server's answers, the filled texts.
#include "engine/decision.hpp"

#include <gtest/gtest.h>

namespace {

using engine::Said;
using engine::Type;

// A whole first word decides: ON and OFF need exactly one number after them, and anything else
// there makes the command incomplete. Leading zeros are dropped, a sign is refused, and twenty
// nines, too many for 64 bits, are refused rather than wrapped. SI must stand alone, so "SI 12" is
// an ordinary text and not a faulty confirmation.
TEST(EngineDecision, WhatATextAsksFor) {
  const struct {
    const char* text;
    Said::Kind kind;
    Type type;
    std::int64_t device;
  } cases[] = {
      {"ON 12", Said::kCommand, Type::kResume, 12},
      {"OFF 12", Said::kCommand, Type::kStop, 12},
      {"  OFF   7 ", Said::kCommand, Type::kStop, 7},
      {"OFF 007", Said::kCommand, Type::kStop, 7},
      {"ON", Said::kIncomplete, Type::kResume, 0},
      {"OFF ", Said::kIncomplete, Type::kStop, 0},
      {"OFF ABC", Said::kIncomplete, Type::kStop, 0},
      {"OFF -12", Said::kIncomplete, Type::kStop, 0},
      {"OFF 12 13", Said::kIncomplete, Type::kStop, 0},
      {"OFF 99999999999999999999", Said::kIncomplete, Type::kStop, 0},
      {"SI", Said::kConfirm, Type::kResume, 0},
      {"  SI  ", Said::kConfirm, Type::kResume, 0},
      // Texts that hold the letters, and words that begin with them.
      {"UBICACION 12", Said::kOther, Type::kResume, 0},
      {"CONSULTA", Said::kOther, Type::kResume, 0},
      {"ESTATUS 12 ON", Said::kOther, Type::kResume, 0},
      {"ONCE 12", Said::kOther, Type::kResume, 0},
      {"OFF12", Said::kOther, Type::kResume, 0},
      {"SI 12", Said::kOther, Type::kResume, 0},
      {"SII", Said::kOther, Type::kResume, 0},
      {"SÍ", Said::kOther, Type::kResume, 0},
      {"", Said::kOther, Type::kResume, 0},
  };
  for (const auto& c : cases) {
    const Said said = engine::Read(c.text);
    EXPECT_EQ(said.kind, c.kind) << c.text;
    // Type and device are compared only for the kinds that carry them; kResume and 0 in the other
    // rows merely fill the columns.
    if (said.kind == Said::kCommand || said.kind == Said::kIncomplete) {
      EXPECT_EQ(said.type, c.type) << c.text;
    }
    if (said.kind == Said::kCommand) {
      EXPECT_EQ(said.device_id, c.device) << c.text;
    }
  }
}

// Knots become km/h by 1.852, and the unrounded speed is compared with the limit: 10.8 knots is
// over 20, 10.79 is not. A position counts up to 599 seconds of age and no longer at 600. A
// negative age, a position dated ahead of the clock, counts as fresh. With a limit of 0, 1 knot is
// moving and 1.852 is shown as 2.
TEST(EngineDecision, MovingOnlyOnAFreshFastPosition) {
  const struct {
    std::optional<engine::LastPosition> position;
    double max_kmh;
    std::optional<long> kmh;
  } cases[] = {
      {engine::LastPosition{.speed_knots = 30, .age_seconds = 60}, 20, 56},  // 55.56 km/h
      // 20.0016 km/h is over 20: refused, and shown rounded.
      {engine::LastPosition{.speed_knots = 10.8, .age_seconds = 0}, 20, 20},
      {engine::LastPosition{.speed_knots = 10.79, .age_seconds = 0}, 20, std::nullopt},  // 19.98 km/h
      {engine::LastPosition{.speed_knots = 30, .age_seconds = 599}, 20, 56},
      {engine::LastPosition{.speed_knots = 30, .age_seconds = 600}, 20, std::nullopt},
      {engine::LastPosition{.speed_knots = 30, .age_seconds = -5}, 20, 56},
      {engine::LastPosition{.speed_knots = 1, .age_seconds = 10}, 0, 2},
      {std::nullopt, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kmh = engine::MovingKmh(c.position, c.max_kmh);
    // The -1 in the message stands for a missing position.
    EXPECT_EQ(kmh, c.kmh) << (c.position ? c.position->speed_knots : -1);
  }
}

TEST(EngineDecision, AnswersOfTheServer) {
  EXPECT_EQ(engine::OutcomeOfStatus(200), engine::Outcome::kSent);
  EXPECT_EQ(engine::OutcomeOfStatus(202), engine::Outcome::kQueued);
  EXPECT_EQ(engine::OutcomeOfStatus(400), engine::Outcome::kUnsupported);
  // Success is not the whole 2xx range: 201 and 204 count as failures, as does 0.
  for (int status : {0, 201, 204, 301, 401, 403, 404, 500, 503}) {
    EXPECT_EQ(engine::OutcomeOfStatus(status), engine::Outcome::kFailed) << status;
  }
}

TEST(EngineDecision, FillPutsEachValueInOnce) {
  // The value put in for name looks like a placeholder itself and must stay as text, so a device
  // called "<id>" can't pull in another value. A placeholder without a value stays as written.
  EXPECT_EQ(engine::Fill("El dispositivo <name> (ID <id>) <other>", {{"name", "<id>"}, {"id", "7"}}),
            "El dispositivo <id> (ID 7) <other>");
  // A lone "<" opens no placeholder, and the text after it is kept.
  EXPECT_EQ(engine::Fill("a < b", {{"b", "x"}}), "a < b");
  EXPECT_EQ(engine::Fill("", {}), "");
}

}  // namespace
