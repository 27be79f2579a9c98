// Connection pool for one database.
#include "platform/mysql_pool.hpp"

#include <errmsg.h>
#include <poll.h>

#include <string>

namespace platform::mysql {
namespace {

// Opens MySQL connections and keeps idle ones for reuse. Acquire hands out the most recently
// returned connection that still looks alive, or opens one through AcquireFresh and Connect. The
// Lease it returns brings the connection back through PutBack, or closes it if it was marked
// broken. Threads share the idle list under the pool's mutex, while probing and connecting happen
// outside it. EnsureThreadReady has to run on a thread before that thread uses the client library.
std::once_flag library_once;

// Per-thread client state, ended with the thread.
struct ThreadState {
  ThreadState() { mysql_thread_init(); }
  ~ThreadState() { mysql_thread_end(); }
};

Error FormatError(unsigned code, const char* state, const char* message) {
  return Error("Error " + std::to_string(code) + " (" + state + "): " + message);
}

// An idle connection has nothing to read: anything readable (end of
// stream, reset) means the server closed it meanwhile.
bool LooksAlive(MYSQL* connection) {
  // The zero timeout makes poll answer at once, and 0 means that no event is pending. A pending
  // event and a failed poll (-1) both count as dead, which costs no more than a new connection.
  const auto fd = mysql_get_socket(connection);
  if (fd < 0) return false;
  pollfd p{static_cast<int>(fd), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

unsigned Seconds(std::chrono::seconds s) { return static_cast<unsigned>(s.count()); }

std::pair<MYSQL*, Error> Connect(const Dsn& dsn) {
  MYSQL* connection = mysql_init(nullptr);
  if (connection == nullptr) return {nullptr, Error("mysql: out of memory")};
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
    // The error text is read from the handle, so it has to be built before mysql_close frees it.
    Error error = DriverError(connection);
    mysql_close(connection);
    return {nullptr, error};
  }
  return {connection, Error()};
}

}  // namespace

void EnsureThreadReady() {
  // mysql_library_init is not thread-safe, so competing threads wait here until one has finished
  // it. It also has to come before the first mysql_thread_init, which the next line runs once per
  // thread.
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
  // Without this test a self-move would release the very connection it should keep.
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    connection_ = std::exchange(other.connection_, nullptr);
    reused_ = other.reused_;
    broken_ = other.broken_;
  }
  return *this;
}

void Lease::Release() {
  if (connection_ == nullptr) return;
  // Clearing the member first makes a second Release, such as the destructor's, do nothing.
  MYSQL* connection = std::exchange(connection_, nullptr);
  if (broken_ || pool_ == nullptr) {
    mysql_close(connection);
  } else {
    pool_->PutBack(connection);
  }
  // Dropped last, because this may be the final reference to the pool and PutBack still needs it.
  pool_.reset();
}

//---------------------------------------------------------------------------

Pool::~Pool() {
  // Leases handed out by the pool share its ownership, so none is outstanding here and no lock is
  // needed.
  for (MYSQL* connection : idle_) mysql_close(connection);
}

std::pair<Lease, Error> Pool::Acquire() {
  EnsureThreadReady();
  for (;;) {
    MYSQL* connection = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      // Taken from the back, where PutBack adds. With A and B idle and B closed by the server, B
      // is popped and closed, then A is tried.
      connection = idle_.back();
      idle_.pop_back();
    }
    if (LooksAlive(connection)) return {Lease(shared_from_this(), connection, true), Error()};
    mysql_close(connection);
  }
  return AcquireFresh();
}

std::pair<Lease, Error> Pool::AcquireFresh() {
  EnsureThreadReady();
  auto [connection, error] = Connect(dsn_);
  if (error) return {Lease(), error};
  // shared_from_this requires the pool itself to be owned by a shared_ptr.
  return {Lease(shared_from_this(), connection, false), Error()};
}

std::size_t Pool::IdleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::PutBack(MYSQL* connection) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(connection);
      return;
    }
  }
  // Reached when the idle list is full; closing can touch the network, so the lock is released
  // first.
  mysql_close(connection);
}

}  // namespace platform::mysql
