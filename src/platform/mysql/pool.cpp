// Connection pool for one database.
#include "platform/mysql/pool.hpp"

#include <errmsg.h>
#include <poll.h>
#include <strings.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/mysql/error.hpp"

namespace platform::mysql {
namespace {

// Hands out MySQL connections up to a fixed limit and takes them back for reuse. Acquire pops an
// idle connection and polls its socket, or reserves a place and calls Connect, or waits until
// PutBack or Forget signals that something is free. The Lease it returns shares ownership of the
// pool, and Lease::Release chooses PutBack for a usable connection and Forget for a broken one.
// The idle list and the open count are shared between threads and guarded by the mutex, while
// connecting and polling run without it.
std::once_flag library_once;

// Per-thread client state, ended with the thread.
struct ThreadState {
  ThreadState() { mysql_thread_init(); }
  ~ThreadState() { mysql_thread_end(); }
};

Error FormatError(unsigned code, const char* state, const char* message) {
  return Error("Error " + std::to_string(code) + " (" + state + "): " + message, ServerCode(code));
}

// An idle connection has nothing to read: anything readable (end of
// stream, reset) means the server closed it meanwhile.
bool LooksAlive(MYSQL* connection) {
  const auto fd = mysql_get_socket(connection);
  if (fd < 0) return false;
  pollfd p{static_cast<int>(fd), POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a check without waiting. Only a result of 0, no event, counts as
  // alive; a poll that fails with -1 counts as dead too.
  return ::poll(&p, 1, 0) == 0;
}

unsigned Seconds(std::chrono::seconds s) { return static_cast<unsigned>(s.count()); }

// A session variable's value as a statement parameter: the connection
// string carries only text, so numbers and true/false are recognised as
// such (numeric and boolean variables refuse a text), a value in single
// quotes is the text inside them, and anything else is a text. Bound to a
// placeholder, a value is never part of the statement's text.
struct VariableValue {
  enum class Kind { kInteger, kReal, kText } kind = Kind::kText;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  unsigned long length = 0;
};

// Tries the forms in order: quoted text, integer, real, true or false, plain text. So 50 is an
// integer, 1.5 stops the integer parse at the dot and becomes a real, 1.2.3 fails both and stays
// text, and '50' in quotes is the text 50.
VariableValue ReadVariableValue(const std::string& value) {
  VariableValue out;
  const char* begin = value.data();
  const char* end = begin + value.size();
  // Keeps words such as inf and nan, which from_chars accepts for a double, from being read as
  // reals.
  const bool numeric = !value.empty() && value.find_first_not_of("+-.0123456789") == std::string::npos;
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    // 'it''s' as written in SQL
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      out.text.push_back(value[i]);
      // Copies one quote of a doubled pair and skips the other, so 'it''s' gives it's. The test on
      // i + 2 keeps the closing quote from being taken as the second of a pair.
      if (value[i] == '\'' && value[i + 1] == '\'' && i + 2 < value.size()) ++i;
    }
  } else if (auto [p, ec] = std::from_chars(begin, end, out.integer);
             numeric && ec == std::errc() && p == end) {
    out.kind = VariableValue::Kind::kInteger;
  } else if (auto [q, ec2] = std::from_chars(begin, end, out.real, std::chars_format::fixed);
             numeric && ec2 == std::errc() && q == end) {
    // Also reached by whole numbers outside the 64-bit range: 9223372036854775808 fails the
    // integer parse and is bound as a double.
    out.kind = VariableValue::Kind::kReal;
  } else if (strcasecmp(value.c_str(), "true") == 0 || strcasecmp(value.c_str(), "false") == 0) {
    out.kind = VariableValue::Kind::kInteger;
    out.integer = strcasecmp(value.c_str(), "true") == 0 ? 1 : 0;
  } else {
    out.text = value;
  }
  out.length = out.text.size();
  return out;
}

// SET SESSION a = ?, b = ? with the connection string's variables. Their
// names were checked to be plain identifiers when it was parsed.
Error SetVariables(MYSQL* connection, const Dsn& dsn) {
  if (dsn.variables.empty()) return Error();
  std::string sql = "SET SESSION ";
  std::vector<VariableValue> values;
  values.reserve(dsn.variables.size());
  for (const auto& [name, value] : dsn.variables) {
    if (!values.empty()) sql += ", ";
    sql += name + " = ?";
    values.push_back(ReadVariableValue(value));
  }
  // The binds will point into the elements of values, so that vector must be complete by now and
  // must not grow until the statement has been executed.
  std::vector<MYSQL_BIND> binds(values.size(), MYSQL_BIND{});
  for (std::size_t i = 0; i < values.size(); ++i) {
    VariableValue& v = values[i];
    MYSQL_BIND& bind = binds[i];
    switch (v.kind) {
      case VariableValue::Kind::kInteger:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &v.integer;
        break;
      case VariableValue::Kind::kReal:
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &v.real;
        break;
      case VariableValue::Kind::kText:
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = v.text.data();
        bind.buffer_length = v.length;
        bind.length = &v.length;
        break;
    }
  }
  MYSQL_STMT* statement = mysql_stmt_init(connection);
  if (statement == nullptr) return DriverError(connection);
  Error error;
  if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0 ||
      mysql_stmt_bind_param(statement, binds.data()) != 0 || mysql_stmt_execute(statement) != 0) {
    // Read before the close below, which frees the statement and its error text with it.
    error = DriverError(statement);
  }
  mysql_stmt_close(statement);
  return error;
}

std::pair<MYSQL*, Error> Connect(const Dsn& dsn) {
  MYSQL* connection = mysql_init(nullptr);
  if (connection == nullptr) return {nullptr, Error("mysql: out of memory", Code::kNotRun)};
  // Options have to be set between mysql_init and mysql_real_connect to apply to the connection
  // attempt. With no timeout in the connection string, this one is left unset.
  if (dsn.timeout) {
    const unsigned connect = Seconds(*dsn.timeout);
    mysql_optionsv(connection, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  }
  const unsigned read = Seconds(dsn.read_timeout);
  const unsigned write = Seconds(dsn.write_timeout);
  mysql_optionsv(connection, MYSQL_OPT_READ_TIMEOUT, &read);
  mysql_optionsv(connection, MYSQL_OPT_WRITE_TIMEOUT, &write);
  const unsigned protocol = dsn.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(connection, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(connection, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  // A lost connection is reported, never silently reopened in the middle of
  // a statement; and the server may not ask for local files.
  const my_bool off = 0;
  mysql_optionsv(connection, MYSQL_OPT_RECONNECT, &off);
  const unsigned no_local_files = 0;
  mysql_optionsv(connection, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  if (dsn.tls) {
    const my_bool on = 1;
    mysql_optionsv(connection, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(connection, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  const char* host = dsn.unix_socket ? "localhost" : dsn.host.c_str();
  const char* socket = dsn.unix_socket ? dsn.socket.c_str() : nullptr;
  const char* database = dsn.database.empty() ? nullptr : dsn.database.c_str();
  if (mysql_real_connect(connection, host, dsn.user.c_str(), dsn.password.c_str(), database,
                         dsn.unix_socket ? 0 : dsn.port, socket, 0) == nullptr) {
    Error error = DriverError(connection);
    mysql_close(connection);
    return {nullptr, error};
  }
  if (Error error = SetVariables(connection, dsn)) {
    mysql_close(connection);
    return {nullptr, error};
  }
  return {connection, Error()};
}

}  // namespace

void EnsureThreadReady() {
  // mysql_library_init must not run in several threads at once; call_once makes the others wait
  // until the first has finished.
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  thread_local ThreadState state;
  (void)state;
}

Error DriverError(MYSQL* connection) {
  return FormatError(mysql_errno(connection), mysql_sqlstate(connection), mysql_error(connection));
}

Error DriverError(MYSQL_STMT* statement) {
  return FormatError(mysql_stmt_errno(statement), mysql_stmt_sqlstate(statement),
                     mysql_stmt_error(statement));
}

bool IsConnectionError(unsigned code) {
  // The client library's own codes: 2000-2999 and its 5000-5999 extension.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code <= 5999);
}

//---------------------------------------------------------------------------

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the connection held so far before it is overwritten. The move constructor comes
    // through here too, with a null connection, for which Release returns at once.
    Release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    reused_ = other.reused_;
    broken_ = other.broken_;
  }
  return *this;
}

void Lease::Release() {
  if (connection_ == nullptr) return;
  // Moving the connection out leaves the member null, so a second Release, such as the
  // destructor's after an explicit call, does nothing.
  std::unique_ptr<Connection> connection = std::move(connection_);
  if (broken_ || pool_ == nullptr) {
    connection.reset();
    if (pool_ != nullptr) pool_->Forget();
  } else {
    pool_->PutBack(std::move(connection));
  }
  pool_.reset();
}

//---------------------------------------------------------------------------

Pool::~Pool() = default;

std::pair<Lease, Error> Pool::Acquire() {
  EnsureThreadReady();
  // One deadline for the whole call, so wake-ups that find nothing free do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limits_.acquire_wait;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (LooksAlive(connection->handle)) {
        return {Lease(shared_from_this(), std::move(connection), true), Error()};
      }
      connection.reset();
      lock.lock();
      // The place is given up only after the close, and the loop then tries the next idle
      // connection or opens a new one.
      --open_;
      continue;
    }
    if (open_ < limits_.max_open) {
      // The place is reserved before the lock is dropped; otherwise, with a limit of 10, two
      // threads could both see 9 open and both connect.
      ++open_;
      lock.unlock();
      auto [connection, error] = Connect(dsn_);
      if (error) {
        Forget();
        return {Lease(), error};
      }
      return {Lease(shared_from_this(), std::make_unique<Connection>(connection), false), Error()};
    }
    // A timeout alone is not an error: if a connection was freed just as the deadline passed, the
    // loop goes round once more to take it.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= limits_.max_open) {
      return {Lease(), Error("sql: no free database connection within " +
                                 std::to_string(limits_.acquire_wait.count()) + " ms (" +
                                 std::to_string(limits_.max_open) + " in use)",
                             Code::kNotRun)};
    }
  }
}

std::size_t Pool::IdleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t Pool::OpenCount() {
  std::lock_guard lock(mutex_);
  return open_;
}

// Every open connection may stay idle: there are at most max_open.
void Pool::PutBack(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  freed_.notify_one();
}

void Pool::Forget() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

}  // namespace platform::mysql
