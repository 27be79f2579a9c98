// Connection string parsing. Written by hand: the form (address in "tcp(...)"
// and a password that may hold ":" and "@") is not a URL, and the client
// library takes its settings one by one.
#include "platform/mysql/dsn.hpp"

#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>

#include "platform/duration.hpp"

namespace platform::mysql {
namespace {

constexpr std::string_view kPrefix = "invalid connection string: ";

Error Fail(std::string_view why) { return Error(std::string(kPrefix) + std::string(why)); }

// Whether an address begins here: "/" (default address) or "name(".
bool StartsAddress(std::string_view s) {
  if (!s.empty() && s.front() == '/') return true;
  std::size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  return i > 0 && i < s.size() && s[i] == '(';
}

bool ParseNumber(std::string_view s, unsigned long long& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Error ParseHostPort(std::string_view address, Dsn& dsn) {
  if (address.empty()) return Error();  // the default 127.0.0.1:3306
  std::string_view host = address;
  std::string_view port;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("unclosed \"[\" in the host");
    host = address.substr(1, close - 1);
    const std::string_view after = address.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return Fail("missing port after \":\"");
    }
  } else if (const auto colon = address.rfind(':');
             colon != std::string_view::npos && address.find(':') == colon) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty()) return Fail("missing port after \":\"");
  }
  if (host.empty()) return Fail("missing host");
  dsn.host = std::string(host);
  if (!port.empty()) {
    unsigned long long n = 0;
    if (!ParseNumber(port, n) || n == 0 || n > 65535) return Fail("invalid port");
    dsn.port = static_cast<unsigned>(n);
  }
  return Error();
}

// Parameters of the connection-string format that mean nothing to this
// client (its results are always read as text, statements are always
// prepared by the server, local files are never sent, the protocol and
// authentication are the client library's): accepted, so that a string
// written for another client of the format works here unchanged.
constexpr std::string_view kIgnored[] = {
    "allowAllFiles",     "allowCleartextPasswords", "allowFallbackToPlaintext",
    "allowNativePasswords", "allowOldPasswords",    "checkConnLiveness",
    "clientFoundRows",   "collation",               "columnsWithAlias",
    "compress",          "connectionAttributes",    "interpolateParams",
    "loc",               "maxAllowedPacket",        "multiStatements",
    "parseTime",         "rejectReadOnly",          "serverPubKey",
    "strict",            "timeTruncate",
};

bool IsName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

Error ParseParam(const std::string& key, const std::string& value, Dsn& dsn) {
  if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    std::chrono::seconds seconds{};
    if (!ParseDuration(value, seconds)) {
      return Fail("parameter " + key + ": \"" + value + "\" is not a duration such as 40s");
    }
    if (key == "timeout") dsn.timeout = seconds;
    if (key == "readTimeout") dsn.read_timeout = seconds;
    if (key == "writeTimeout") dsn.write_timeout = seconds;
  } else if (key == "charset") {
    // A list names the sets to try in turn; the first is one every server
    // of this service speaks (utf8mb4 by default).
    const std::string first = value.substr(0, value.find(','));
    if (!IsName(first)) {
      return Fail("parameter charset: \"" + value + "\" is not a character set name");
    }
    dsn.charset = first;
  } else if (key == "tls") {
    if (value != "true" && value != "false") {
      return Fail("parameter tls: \"" + value + "\" is neither true nor false");
    }
    dsn.tls = value == "true";
  } else if (std::find(std::begin(kIgnored), std::end(kIgnored), key) != std::end(kIgnored)) {
    // Accepted and ignored (see kIgnored).
  } else if (IsName(key)) {
    dsn.variables.emplace_back(key, value);
  } else {
    return Fail("parameter \"" + key + "\" is not a system variable name");
  }
  return Error();
}

Error ParseParams(std::string_view query, Dsn& dsn) {
  if (query.empty()) return Error();
  const auto params = boost::urls::parse_query(query);
  if (!params) return Fail("malformed parameters");
  for (const auto& param : *params) {
    if (!param.has_value) return Fail("parameter \"" + param.key.decode() + "\" without \"=\"");
    if (Error e = ParseParam(param.key.decode(), param.value.decode(), dsn)) return e;
  }
  return Error();
}

}  // namespace

std::pair<Dsn, Error> ParseDsn(std::string_view text) {
  Dsn dsn;
  // The credentials end at the last "@" that an address follows, so the
  // password may hold both ":" and "@".
  std::size_t address_begin = std::string_view::npos;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '@' && StartsAddress(text.substr(i + 1))) {
      address_begin = i + 1;
      break;
    }
  }
  if (address_begin == std::string_view::npos) {
    if (!StartsAddress(text)) return {Dsn{}, Fail("missing the address, e.g. @tcp(host:3306)/database")};
    address_begin = 0;
  } else {
    const std::string_view credentials = text.substr(0, address_begin - 1);
    const auto colon = credentials.find(':');
    dsn.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(credentials.substr(colon + 1));
  }

  std::string_view rest = text.substr(address_begin);
  if (rest.front() != '/') {
    const auto open = rest.find('(');
    const std::string_view network = rest.substr(0, open);
    const auto close = rest.find(')', open);
    if (close == std::string_view::npos) return {Dsn{}, Fail("unclosed \"(\" in the address")};
    const std::string_view address = rest.substr(open + 1, close - open - 1);
    if (network == "tcp") {
      if (Error e = ParseHostPort(address, dsn)) return {Dsn{}, e};
    } else if (network == "unix") {
      if (address.empty()) return {Dsn{}, Fail("missing socket path in unix()")};
      dsn.unix_socket = true;
      dsn.socket = std::string(address);
    } else {
      return {Dsn{}, Fail("unknown network \"" + std::string(network) + "\" (tcp or unix)")};
    }
    rest = rest.substr(close + 1);
  }
  if (rest.empty() || rest.front() != '/') return {Dsn{}, Fail("missing \"/\" before the database name")};
  rest.remove_prefix(1);
  const auto question = rest.find('?');
  dsn.database = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    if (Error e = ParseParams(rest.substr(question + 1), dsn)) return {Dsn{}, e};
  }
  return {dsn, Error()};
}

}  // namespace platform::mysql
