// MySQL access: one process-wide, thread-safe pool of connections per
// database, and statements prepared by the server with every value bound to
// its "?" placeholder (never spliced into the text). Each connection keeps
// the statements prepared on it (the last 32 distinct texts), so that a
// query run again is one execute on a connection that prepared it before;
// results are read whole and released with the call either way.
//
// Errors: "sql: no rows in result set" when a single-row query finds
// nothing, otherwise the client library's text with its codes, e.g.
// "Error 1045 (28000): Access denied for user ...". Each carries its kind
// (platform/mysql/error.hpp): no rows, an unreadable column, or a query
// that failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace platform::mysql {

// A value bound to a placeholder.
using Arg = std::variant<std::int64_t, std::string>;
using Args = std::vector<Arg>;
// A field that a column is read into. A text read into an optional takes
// NULL as nullopt; the other fields fail on NULL.
using Target = std::variant<std::int64_t*, std::string*, std::optional<std::string>*>;

inline constexpr std::string_view kNoRows = "sql: no rows in result set";

// Connections open at once per database, idle, busy and being opened
// together. A query holds one only while it runs (a caller's waits between
// queries hold none), so a few serve thousands of callers; a few pools per process stay
// far below MariaDB's default max_connections of 151, leaving room for
// other instances and the database's other clients.
inline constexpr std::size_t kMaxOpen = 16;
// How long a call waits for one of them to be free before it fails (as a
// query that could not run). Queries take milliseconds, so a wait this long
// means the database is stuck, and the caller had better say so.
inline constexpr std::chrono::milliseconds kAcquireWait{10'000};

struct PoolLimits {
  std::size_t max_open = kMaxOpen;
  std::chrono::milliseconds acquire_wait = kAcquireWait;
};

class Pool;
class Lease;
struct Statement;
struct ResultSet;

// The rows of a query, read from the server in full before the first Next.
// Closing (or destroying) it releases the statement and its connection.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // Reads the current row's columns, in order, into the targets; stops at
  // the first column that cannot be read (NULL into a field that takes
  // none, or not convertible) and leaves that target and the later ones
  // untouched.
  Error Scan(std::initializer_list<Target> targets);
  // The error that ended the iteration, if any.
  Error Err() const;
  // The warnings the statement raised (an INSERT IGNORE's one per row it
  // dropped, a value converted, ...).
  unsigned Warnings() const;
  void Close();

 private:
  friend std::pair<Rows, Error> QueryWith(std::unique_ptr<Statement> statement, const Args& args);
  std::unique_ptr<ResultSet> set_;
};

// A prepared statement on one pooled connection; Close (or destruction)
// hands it and the connection back (the connection keeps it for the next
// Prepare of the same text, unless it failed).
class Stmt {
 public:
  Stmt();
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Executes with the values; the number of affected rows as the server
  // reports it (without counting rows that matched but did not change).
  std::pair<std::int64_t, Error> Exec(const Args& args);
  void Close();

 private:
  friend class DB;
  friend class Tx;
  std::unique_ptr<Statement> statement_;
};

// A transaction on one pooled connection, held from Begin until Commit or
// Rollback (destruction rolls back what was not committed). Its statements
// run one after another on that connection; Rows it returns are read in
// full, and must be gone before the transaction. Not for sharing between
// threads. A connection that fails inside it is discarded, which ends the
// transaction on the server too.
class Tx {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // Executes with the values; the number of affected rows, as Stmt::Exec.
  std::pair<std::int64_t, Error> Exec(std::string_view query, const Args& args);
  std::pair<Rows, Error> Query(std::string_view query, const Args& args);
  Error QueryRow(std::string_view query, const Args& args, std::initializer_list<Target> targets);
  // Ends the transaction; the connection goes back to the pool either way.
  Error Commit();
  void Rollback();

 private:
  friend class DB;
  std::unique_ptr<Lease> lease_;
};

// Isolation of a transaction: the server's default (REPEATABLE READ on
// MariaDB), or READ COMMITTED, where each statement reads what is committed
// when it starts and locking reads keep no locks on rows they pass over.
enum class Isolation { kDefault, kReadCommitted };

// A database handle: cheap to copy, all copies share one pool. Connections
// are opened on demand up to max_open; a call that finds them all busy
// waits up to acquire_wait for one, then fails. Idle ones are
// kept, broken ones are discarded, so a database that comes back is used
// again by the next call. An idle connection that the server closed
// meanwhile (a restart) is found before use and replaced, with the
// statements it kept; a prepare that finds the server gone on a reused
// connection, or an execute there that fails in a way that proves the
// statement never ran (the request could not be sent, or the server does
// not know the statement), is tried once more on another connection: the
// first call after a restart succeeds, and no statement runs twice. Waits
// are bounded by the connection string: timeout for connecting,
// readTimeout and writeTimeout (10 s when not given) for each exchange.
class DB {
 public:
  DB() = default;  // no handle: every call fails

  // Parses the connection string; connects nothing. On a malformed string
  // the error is returned and the handle stays empty, every later call then
  // failing with that same error.
  static std::pair<DB, Error> Open(std::string_view dsn, PoolLimits limits = {});

  // One connection attempt (or an idle connection) and a ping.
  Error Ping() const;
  std::pair<Stmt, Error> Prepare(std::string_view query) const;
  // Prepares and executes with the values; the number of affected rows, as
  // Stmt::Exec.
  std::pair<std::int64_t, Error> Exec(std::string_view query, const Args& args) const;
  // Prepares, executes with the values and reads all rows.
  std::pair<Rows, Error> Query(std::string_view query, const Args& args) const;
  // The first row into the targets; kNoRows when there is none.
  Error QueryRow(std::string_view query, const Args& args,
                 std::initializer_list<Target> targets) const;
  // Takes a connection and starts a transaction on it.
  std::pair<Tx, Error> Begin(Isolation isolation = Isolation::kDefault) const;

  // Connections kept idle right now, and open in all.
  std::size_t IdleCount() const;
  std::size_t OpenCount() const;

 private:
  std::shared_ptr<Pool> pool_;
  Error open_error_;
};

}  // namespace platform::mysql
