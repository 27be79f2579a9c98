// The command interpreter and its Spanish message catalogue.
#include "routes/bot/analisis.hpp"
#include "routes/bot/shared_texts.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utf8proc.h>

#include <limits>

#include "functions/phone.hpp"
#include "platform/console/console.hpp"
#include "routes/events/sender.hpp"

namespace routes {

using platform::console::Println;

namespace {

//---------------------------------------------------------------------------
// Message catalogue: every text sent to users, exactly as users know it.
// The double spaces ("Comando  ON", "invalido o  incompleto"), the trailing
// spaces of the acknowledgements and their "EVIANDO" are kept: users have
// always received these texts so, and the demo and the dialogue tests show
// them byte for byte.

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
using texts::kNotRegistered;
using texts::kIncomplete;
constexpr std::string_view kOnAck = "EVIANDO COMANDO DE ACTIVACION ";
constexpr std::string_view kOffAck = "EVIANDO COMANDO DE DESACTIVACION ";
constexpr std::string_view kLocating = "Consultando Ubicacion";
constexpr std::string_view kNoLocation = "No hay ubicacion registrada";
constexpr std::string_view kAlertsHelp = "Comando  ALERTAS SI / ALERTAS NO";
constexpr std::string_view kAlertsOff = "Alertas desactivadas";
constexpr std::string_view kAlertsOn = "Alertas activadas";
using texts::kUnavailable;

std::string Greeting(const functions::Usuario& user) {
  return std::string(kGreetingStart) + user.Name + std::string(kGreetingMiddle) + user.Phone;
}

std::string DeviceLine(const functions::Devices& device) {
  return std::string(kDeviceName) + device.Name + " " + std::string(kDeviceID) + " " + int2string(device.ID) +
         " " + std::string(kDeviceLastSeen) + " " + device.Lastupdate;
}

// A failed lookup ends the dialogue with this one text to the sender.
Awaited<void> Unavailable(const Dialogue& dialogue, const std::string& sender) {
  co_await dialogue.SendMsg(sender, std::string(kUnavailable));
}

//---------------------------------------------------------------------------
// The branches

// What every branch is given: the sender's chat address, the text in upper
// case and the sender's user record as looked up by phone number. Each
// branch is a coroutine awaited by Interpret, which holds what these refer
// to until the branch ends.
struct Asked {
  const std::string& sender;
  const std::string& text;
  const functions::Lookup<functions::Usuario>& user;
};

// The help texts of the commands, in the table's order (defined below);
// the alerts' only when they are on.
std::vector<std::string_view> HelpTexts(const Dialogue& dialogue);

Awaited<void> Hola(const Dialogue& dialogue, Asked said) {
  const functions::Usuario user = said.user ? *said.user : functions::Usuario{};
  Println(user.Name);
  Println(user.Phone);
  if (!said.user) co_return co_await Unavailable(dialogue, said.sender);
  if (user.Phone.empty()) {
    co_await dialogue.SendMsg(said.sender, std::string(kNotRegistered));
    co_return;
  }
  // The greeting goes to the registered phone (its digits: the gateway
  // parses no "+1 809-555-..." as a recipient) and everything after it to
  // the chat address: users get the dialogue from the two as they always
  // have (kept). The greeting's text shows the phone as stored.
  co_await dialogue.SendMsg(functions::PhoneRecipient(user.Phone), Greeting(user));
  co_await dialogue.Pause();
  co_await dialogue.SendMsg(said.sender, std::string(kCommandListTitle));
  co_await dialogue.Pause();
  for (std::string_view help : HelpTexts(dialogue)) {
    co_await dialogue.SendMsg(said.sender, std::string(help));
    co_await dialogue.Pause();
  }
  co_await dialogue.SendMsg(said.sender, std::string(kDevicesTitle));
  // The user is looked up again, by the phone the platform registered.
  const auto again = co_await dialogue.GetUserData(user.Phone);
  if (!again) co_return co_await Unavailable(dialogue, said.sender);
  const auto devices = co_await dialogue.GetDispositivos(again->ID);
  if (!devices) co_return co_await Unavailable(dialogue, said.sender);
  Println(*devices);
  for (const auto& device : *devices) {
    co_await dialogue.SendMsg(said.sender, DeviceLine(device));
    co_await dialogue.Pause();
  }
}

// The console lines of a command's words. The leading space of " 2 " and
// " 3 " (unlike "1 ") is kept: operators' log searches match these lines as
// they stand.
void PrintCommandWords(const std::vector<std::string_view>& words) {
  Println(" 2 ", words[0]);
  Println(" 3 ", words[1]);
}

// ON and OFF: acknowledged to whoever asks; the device is not contacted.
Awaited<void> Switch(const Dialogue& dialogue, Asked said, std::string_view ack) {
  const auto words = Words(said.text);
  Println("1 ", words);
  if (words.size() < 2) {
    co_await dialogue.SendMsg(said.sender, std::string(kIncomplete));
  } else {
    PrintCommandWords(words);
    co_await dialogue.SendMsg(said.sender, std::string(ack));
  }
  co_await dialogue.Pause();
}

Awaited<void> On(const Dialogue& dialogue, Asked said) { return Switch(dialogue, said, kOnAck); }
Awaited<void> Off(const Dialogue& dialogue, Asked said) { return Switch(dialogue, said, kOffAck); }

// ESTATUS: answered only through the phone the platform registered; when
// the database cannot tell which phone that is, or where the device is, the
// sender is told so instead.
Awaited<void> Estatus(const Dialogue& dialogue, Asked said) {
  if (!said.user) co_return co_await Unavailable(dialogue, said.sender);
  // Texts go to the registered phone's digits, which the gateway parses as
  // a recipient; the user is looked up again by the phone as stored.
  const std::string& stored_phone = said.user->Phone;
  const std::string registered_phone = functions::PhoneRecipient(stored_phone);
  const auto words = Words(said.text);
  Println("1 ", words);
  if (words.size() < 2) {
    // To the registered phone even when there is none: the text then goes
    // to the gateway without a recipient, and an unregistered sender who
    // types ESTATUS alone hears nothing, as users always have (kept).
    co_await dialogue.SendMsg(registered_phone, std::string(kIncomplete));
    co_return;
  }
  PrintCommandWords(words);
  const auto user = co_await dialogue.GetUserData(stored_phone);
  if (!user) co_return co_await Unavailable(dialogue, said.sender);
  const auto devices = co_await dialogue.GetDispositivos(user->ID);
  if (!devices) co_return co_await Unavailable(dialogue, said.sender);
  Println(*user);
  Println(*devices);
  const std::int64_t id = DeviceID(words[1]);
  for (const auto& device : *devices) {
    if (device.ID != id) continue;
    Println(device.PositionId);
    const auto position = co_await dialogue.GetPositions(device.PositionId);
    if (!position) co_return co_await Unavailable(dialogue, said.sender);
    const auto& [found, latitude, longitude] = *position;
    co_await dialogue.SendMsg(registered_phone, std::string(kLocating));
    co_await dialogue.Pause();
    // A position that could not be read whole has no place to show: a link
    // with missing coordinates would point nowhere.
    if (!found || latitude == "0" || longitude == "0") {
      co_await dialogue.SendMsg(registered_phone, std::string(kNoLocation));
    } else {
      co_await dialogue.SendMsg(registered_phone,
                                dialogue.mapsSearchURL + std::string(kMapsSearchPath) + latitude + "," + longitude);
    }
    co_await dialogue.Pause();
  }
}

// ALERTAS NO and ALERTAS SI: the registered phone's alerts muted or not,
// answered to the sender.
Awaited<void> MuteAlerts(const Dialogue& dialogue, Asked said, bool muted) {
  if (!said.user) co_return co_await Unavailable(dialogue, said.sender);
  if (said.user->Phone.empty()) {
    co_await dialogue.SendMsg(said.sender, std::string(kNotRegistered));
    co_return;
  }
  const std::string phone = functions::PhoneRecipient(said.user->Phone);
  const auto set = co_await dialogue.SetAlertsMuted(phone, muted);
  if (!set) {
    Println(set.error());
    co_return co_await Unavailable(dialogue, said.sender);
  }
  co_await dialogue.SendMsg(said.sender, std::string(muted ? kAlertsOff : kAlertsOn));
  co_await dialogue.Pause();
}

Awaited<void> AlertsOn(const Dialogue& dialogue, Asked said) { return MuteAlerts(dialogue, said, false); }
Awaited<void> AlertsOff(const Dialogue& dialogue, Asked said) { return MuteAlerts(dialogue, said, true); }

//---------------------------------------------------------------------------
// The commands

struct Command {
  std::string_view word;
  // Whole: the text is the word exactly; otherwise the word anywhere in it.
  bool whole;
  Awaited<void> (*branch)(const Dialogue&, Asked);
  // Sent in the command list after HOLA, in this order; empty: not listed.
  std::string_view help;
  // A command of the alerts: no command, and not listed, while they are off.
  bool alerts = false;
};

// The commands in matching order: the first row whose word matches the
// upper-cased text answers it, and a text no row matches gets nothing.
// The order decides, because only HOLA must be the whole text: the others
// match their word anywhere, as a substring. ON comes first and so takes
// every text with the letters O and N side by side: "UBICACION 12",
// "CONSULTA", "ESTATUS 12 ON" and "OFF ON" are all ON commands and get the
// ON acknowledgement (users have long been answered so; kept as it is).
// "OFF" holds no "ON", so OFF texts reach their row; ESTATUS gets only the
// texts holding neither. A row added before another takes every text of
// that row's that holds its word; added at the end it takes only texts no
// row matches. The help texts go out in the table's order. The alerts'
// two texts hold none of the words before them, so they change nothing
// for the other commands.
constexpr Command kCommands[] = {
    {.word = "HOLA", .whole = true, .branch = Hola, .help = {}},
    {.word = "ON", .whole = false, .branch = On, .help = kOnHelp},
    {.word = "OFF", .whole = false, .branch = Off, .help = kOffHelp},
    {.word = "ESTATUS", .whole = false, .branch = Estatus, .help = kEstatusHelp},
    {.word = "ALERTAS SI", .whole = true, .branch = AlertsOn, .help = kAlertsHelp, .alerts = true},
    {.word = "ALERTAS NO", .whole = true, .branch = AlertsOff, .help = {}, .alerts = true},
};

// Whether the row is a command now.
bool Active(const Command& command, const Dialogue& dialogue) {
  return !command.alerts || static_cast<bool>(dialogue.SetAlertsMuted);
}

std::vector<std::string_view> HelpTexts(const Dialogue& dialogue) {
  std::vector<std::string_view> texts;
  for (const Command& command : kCommands) {
    if (!command.help.empty() && Active(command, dialogue)) texts.push_back(command.help);
  }
  return texts;
}

// With engine commands on, ON and OFF are theirs (as the first word only):
// the ON and OFF rows are passed over, and a text that merely holds the
// letters ("UBICACION 12") goes on to the next rows.
const Command* MatchCommand(std::string_view text, const Dialogue& dialogue) {
  const bool engine_commands = static_cast<bool>(dialogue.EngineCommand);
  for (const Command& command : kCommands) {
    if (!Active(command, dialogue)) continue;
    if (engine_commands && (command.branch == On || command.branch == Off)) continue;
    if (command.whole ? text == command.word : text.find(command.word) != std::string_view::npos) {
      return &command;
    }
  }
  return nullptr;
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

Awaited<void> TimerPause(std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  // Awaited as an operation, in this frame: use_awaitable would add a
  // frame of its own for the whole pause.
  co_await timer.async_wait(boost::asio::deferred);
}

void PrintPreamble(const MessageInfo& u) {
  // The preamble as operators' log readers know it: the trailing space of
  // the first line, the numbered lines ("1 " and the operand make two
  // spaces) and the number 5 that has never had a line.
  Println("Analizando el mensaje ");
  Println("1 ", u.Info.PushName);
  Println("2 ", u.Info.Sender);
  Println("3 ", u.Info.ID);
  Println("4 ", u.Info.Timestamp);
  Println("6 ", MessageText(u));
  Println("7 ", u.Info);
  Println("8 ", u.Message);
  Println("9 ", u.RawMessage);
  Println(u);
}

Said SaidIn(const MessageInfo& u) {
  // Replies go to the chat address; the sender is looked up by the phone
  // number of its phone address (a LID sender's SenderAlt).
  return {u.Info.Sender, UpperCase(MessageText(u)), std::string(PhoneNumber(SenderPhoneAddress(u.Info)))};
}

Awaited<void> Interpret(const Said& said, const Dialogue& dialogue) {
  const auto user = co_await dialogue.GetUserData(said.phone_number);
  if (dialogue.EngineCommand) {
    const bool answered = co_await dialogue.EngineCommand(said.text, said.sender, said.phone_number, user);
    if (answered) co_return;
  }
  if (const Command* command = MatchCommand(said.text, dialogue)) {
    co_await command->branch(dialogue, {said.sender, said.text, user});
  }
}

Awaited<void> AnalisisInfo(const MessageInfo& u, const Dialogue& dialogue) {
  PrintPreamble(u);
  const Said said = SaidIn(u);
  co_await Interpret(said, dialogue);
}

}  // namespace routes
