// The command interpreter and its Spanish message catalogue.
#include "routes/analisis.hpp"

#include <utf8proc.h>

#include <limits>

#include "platform/console.hpp"

namespace routes {

using platform::console::Println;

namespace {

//---------------------------------------------------------------------------
// Message catalogue: every text sent to users, exactly as users know it.

constexpr std::string_view kGreetingStart = "Hola ";
constexpr std::string_view kGreetingMiddle = " usted esta registrado con el numero de telefono ";
constexpr std::string_view kCommandListTitle = "Listado de comandos";
constexpr std::string_view kOnHelp = "Comando  ON + ID del dispositivo";
constexpr std::string_view kOffHelp = "Comando  OFF + ID del dispositivo";
constexpr std::string_view kEstatusHelp = "Comando  ESTATUS + ID del dispositivo";
constexpr std::string_view kDevicesTitle = "Estos son los dispositivos asociados a su cuenta";
constexpr std::string_view kDeviceName = "Nombre -> ";
constexpr std::string_view kDeviceID = "ID ->";
constexpr std::string_view kDeviceLastSeen = "Ultima vez visto";
constexpr std::string_view kNotRegistered = "USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA";
constexpr std::string_view kIncomplete = "Comando invalido o  incompleto";
constexpr std::string_view kOnAck = "EVIANDO COMANDO DE ACTIVACION ";
constexpr std::string_view kOffAck = "EVIANDO COMANDO DE DESACTIVACION ";
constexpr std::string_view kLocating = "Consultando Ubicacion";
constexpr std::string_view kNoLocation = "No hay ubicacion registrada";
constexpr std::string_view kMapsSearchPath = "/maps/search/?api=1&query=";
// Sent in place of an answer the tracking database could not give.
constexpr std::string_view kUnavailable = "Servicio no disponible en este momento, intente mas tarde";

std::string Greeting(const functions::Usuario& user) {
  return std::string(kGreetingStart) + user.Name + std::string(kGreetingMiddle) + user.Phone;
}

std::string DeviceLine(const functions::Devices& device) {
  return std::string(kDeviceName) + device.Name + " " + std::string(kDeviceID) + " " + int2string(device.ID) +
         " " + std::string(kDeviceLastSeen) + " " + device.Lastupdate;
}

// A failed lookup ends the dialogue with this one text to the sender.
void Unavailable(const Dialogue& d, const std::string& sender) {
  d.SendMsg(sender, std::string(kUnavailable));
}

//---------------------------------------------------------------------------
// The branches

void Hola(const Dialogue& d, const std::string& sender, const functions::Lookup<functions::Usuario>& found) {
  const functions::Usuario user = found ? *found : functions::Usuario{};
  Println(user.Name);
  Println(user.Phone);
  if (!found) return Unavailable(d, sender);
  if (user.Phone.empty()) {
    d.SendMsg(sender, std::string(kNotRegistered));
    return;
  }
  d.SendMsg(user.Phone, Greeting(user));
  d.Pause();
  for (std::string_view help : {kCommandListTitle, kOnHelp, kOffHelp, kEstatusHelp}) {
    d.SendMsg(sender, std::string(help));
    d.Pause();
  }
  d.SendMsg(sender, std::string(kDevicesTitle));
  // The user is looked up again, by the phone the platform registered.
  const auto again = d.GetUserData(user.Phone);
  if (!again) return Unavailable(d, sender);
  const auto devices = d.GetDispositivos(again->ID);
  if (!devices) return Unavailable(d, sender);
  Println(*devices);
  for (const auto& device : *devices) {
    d.SendMsg(sender, DeviceLine(device));
    d.Pause();
  }
}

// ON and OFF: acknowledged to whoever asks; the device is not contacted.
void Switch(const Dialogue& d, const std::string& sender, const std::string& msg, std::string_view ack) {
  const auto words = Words(msg);
  Println("1 ", words);
  if (words.size() < 2) {
    d.SendMsg(sender, std::string(kIncomplete));
  } else {
    Println(" 2 ", words[0]);
    Println(" 3 ", words[1]);
    d.SendMsg(sender, std::string(ack));
  }
  d.Pause();
}

// ESTATUS: answered only through the phone the platform registered; when
// the database cannot tell which phone that is, or where the device is, the
// sender is told so instead.
void Estatus(const Dialogue& d, const std::string& sender, const std::string& msg,
             const functions::Lookup<functions::Usuario>& found) {
  if (!found) return Unavailable(d, sender);
  const std::string& registered_phone = found->Phone;
  const auto words = Words(msg);
  Println("1 ", words);
  if (words.size() < 2) {
    d.SendMsg(registered_phone, std::string(kIncomplete));
    return;
  }
  Println(" 2 ", words[0]);
  Println(" 3 ", words[1]);
  const auto user = d.GetUserData(registered_phone);
  if (!user) return Unavailable(d, sender);
  const auto devices = d.GetDispositivos(user->ID);
  if (!devices) return Unavailable(d, sender);
  Println(*user);
  Println(*devices);
  const std::int64_t id = DeviceID(words[1]);
  for (const auto& device : *devices) {
    if (device.ID != id) continue;
    Println(device.PositionId);
    const auto position = d.GetPositions(device.PositionId);
    if (!position) return Unavailable(d, sender);
    const auto& [found, latitude, longitude] = *position;
    d.SendMsg(registered_phone, std::string(kLocating));
    d.Pause();
    // A position that could not be read whole has no place to show: a link
    // with missing coordinates would point nowhere.
    if (!found || latitude == "0" || longitude == "0") {
      d.SendMsg(registered_phone, std::string(kNoLocation));
    } else {
      d.SendMsg(registered_phone, d.mapsSearchURL + std::string(kMapsSearchPath) + latitude + "," + longitude);
    }
    d.Pause();
  }
}

}  // namespace

//---------------------------------------------------------------------------

std::string int2string(long long q) { return std::to_string(q); }

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &code);
    if (n <= 0) {  // not UTF-8: the byte stays as it is
      out.push_back(text[static_cast<size_t>(pos)]);
      ++pos;
      continue;
    }
    // utf8proc maps ß to ẞ, which the simple Unicode mapping does not do:
    // ß has no single upper-case letter and stays as it is.
    const utf8proc_int32_t upper = code == 0xDF ? code : utf8proc_toupper(code);
    utf8proc_uint8_t encoded[4];
    const auto len = utf8proc_encode_char(upper, encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(len));
    pos += n;
  }
  return out;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    if (space == std::string_view::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

std::int64_t DeviceID(std::string_view word) {
  size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  if (i == word.size()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Accumulate as a negative number, which reaches the minimum exactly.
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (saturated) continue;
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : kMax;
  if (!negative) return value == kMin ? kMax : -value;
  return value;
}

void AnalisisInfo(const MessageInfo& u, const Dialogue& d) {
  Println("Analizando el mensaje ");
  Println("1 ", u.Info.PushName);
  Println("2 ", u.Info.Sender);
  Println("3 ", u.Info.ID);
  Println("4 ", u.Info.Timestamp);
  Println("6 ", u.Message.Conversation);
  Println("7 ", u.Info);
  Println("8 ", u.Message);
  Println("9 ", u.RawMessage);
  Println(u);

  const std::string msg = UpperCase(u.Message.Conversation);
  const std::string& sender = u.Info.Sender;
  const std::string phone_number = sender.substr(0, sender.find('@'));
  const auto user = d.GetUserData(phone_number);

  if (msg == "HOLA") {
    Hola(d, sender, user);
  } else if (msg.find("ON") != std::string::npos) {
    Switch(d, sender, msg, kOnAck);
  } else if (msg.find("OFF") != std::string::npos) {
    Switch(d, sender, msg, kOffAck);
  } else if (msg.find("ESTATUS") != std::string::npos) {
    Estatus(d, sender, msg, user);
  }
}

}  // namespace routes
