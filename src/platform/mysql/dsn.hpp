// MySQL connection strings: user:password@tcp(host:port)/database?timeout=40s
// (or @unix(/path/to/socket)), parsed into the values a connection needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::mysql {

struct Dsn {
  std::string user;
  std::string password;
  bool unix_socket = false;
  std::string host = "127.0.0.1";  // tcp only
  unsigned port = 3306;            // tcp only
  std::string socket;              // unix only
  std::string database;
  std::optional<std::chrono::seconds> timeout;  // connecting; none: the system's
  // Each exchange with the server, when the string does not say: well
  // short of the half minute an HTTP client commonly waits for its reply,
  // so that a database that hangs fails in time to be answered as such.
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds write_timeout{10};
  std::string charset = "utf8mb4";
  bool tls = false;  // tls=true: encrypted, server certificate verified
  // Session system variables set on each new connection, in the order given:
  // name (a plain identifier) and value as written (URL-decoded).
  std::vector<std::pair<std::string, std::string>> variables;
};

// Accepts [user[:password]@][tcp(host[:port])|unix(path)]/[database][?params]
// with the parameters timeout, readTimeout, writeTimeout (a duration such as
// 40s, 500ms, 1m30s or 1.5h; rounded up to whole seconds), charset (a name,
// or a comma-separated list of which the first is used) and tls (true or
// false). The other parameters this connection-string format defines
// (parseTime, loc, collation, ...) do not apply to this client and are
// ignored; any further parameter names a session system variable. The user
// ends at the first ":"; the password runs to the "@" in front of the
// address, so it may hold ":" and "@". Error texts never include the
// password.
std::pair<Dsn, Error> ParseDsn(std::string_view text);

}  // namespace platform::mysql
