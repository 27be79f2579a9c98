// The dialogue's texts that other parts answering a chat message send too
// (the engine commands), so that users get the same words whichever part
// answers them.
#pragma once

#include <string_view>

namespace routes::texts {

// A command without the device ID it needs.
inline constexpr std::string_view kIncomplete = "Comando invalido o  incompleto";
// The sender's phone is no registered user's.
inline constexpr std::string_view kNotRegistered = "USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA";
// Sent in place of an answer a database could not give.
inline constexpr std::string_view kUnavailable = "Servicio no disponible en este momento, intente mas tarde";

}  // namespace routes::texts
