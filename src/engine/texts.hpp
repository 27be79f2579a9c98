// The texts the engine commands send to users, exactly as they are sent.
// The three marked "as the dialogue" are the dialogue's own texts
// (routes/bot/shared_texts.hpp), so that users get the same words whichever
// part answers them.
#pragma once

#include <string_view>

#include "routes/bot/shared_texts.hpp"

namespace engine::texts {

// As the dialogue: ON or OFF without a device ID.
inline constexpr std::string_view kIncomplete = routes::texts::kIncomplete;
// As the dialogue: the sender's phone is no registered user's.
inline constexpr std::string_view kNotRegistered = routes::texts::kNotRegistered;
// As the dialogue: a database could not answer.
inline constexpr std::string_view kUnavailable = routes::texts::kUnavailable;

// The command's name in the texts below ("<command>").
inline constexpr std::string_view kStopName = "DESACTIVACION";
inline constexpr std::string_view kResumeName = "ACTIVACION";

// Placeholders: <id> the device ID, <name> the device's name, <command> one
// of the two names above, <seconds> the confirmation window, <speed> km/h.
inline constexpr std::string_view kNotOwner = "El dispositivo <id> no esta asociado a su cuenta";
inline constexpr std::string_view kConfirm =
    "Para confirmar el comando de <command> del dispositivo <name> (ID <id>) responda SI en los proximos <seconds> "
    "segundos";
inline constexpr std::string_view kNothingPending = "No hay comando pendiente de confirmar";
inline constexpr std::string_view kMoving =
    "El vehiculo <name> esta en movimiento a <speed> km/h; el comando de <command> no se envio";
inline constexpr std::string_view kTooMany = "Demasiados comandos, intente mas tarde";
inline constexpr std::string_view kSent = "Comando de <command> enviado al dispositivo <name>";
inline constexpr std::string_view kQueued =
    "El dispositivo <name> no esta conectado; el comando de <command> se enviara cuando se conecte";
inline constexpr std::string_view kUnsupported = "El dispositivo <name> no admite el comando de <command>";
inline constexpr std::string_view kFailed =
    "No se pudo enviar el comando de <command> al dispositivo <name>, intente mas tarde";

}  // namespace engine::texts
