// MySQL access: one process-wide, thread-safe pool of connections per
// database, and statements prepared by the server with every value bound to
// its "?" placeholder (never spliced into the text). Each call prepares,
// executes, reads and releases its statement; nothing survives the call.
//
// Errors: "sql: no rows in result set" when a single-row query finds
// nothing, otherwise the client library's text with its codes, e.g.
// "Error 1045 (28000): Access denied for user ...".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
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
// A field that a column is read into.
using Target = std::variant<std::int64_t*, std::string*>;

inline constexpr std::string_view kNoRows = "sql: no rows in result set";

class Pool;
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
  // the first column that cannot be read (NULL, or not convertible) and
  // leaves that target and the later ones untouched.
  Error Scan(std::initializer_list<Target> targets);
  // The error that ended the iteration, if any.
  Error Err() const;
  void Close();

 private:
  friend class DB;
  std::unique_ptr<ResultSet> set_;
};

// A prepared statement on one pooled connection; Close (or destruction)
// releases it and hands the connection back.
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
  std::unique_ptr<Statement> statement_;
};

// A database handle: cheap to copy, all copies share one pool. Connections
// are opened on demand with no limit on their number; a few idle ones are
// kept, broken ones are discarded, so a database that comes back is used
// again by the next call. An idle connection that the server closed
// meanwhile (a restart) is found before use and replaced, and a prepare that
// finds the server gone on a reused connection is tried once more on a new
// one: the first call after a restart succeeds. Waits are bounded by the
// connection string: timeout for connecting, readTimeout and writeTimeout
// (60 s when not given) for each exchange.
class DB {
 public:
  DB() = default;  // no handle: every call fails

  // Parses the connection string; connects nothing. On a malformed string
  // the error is returned and the handle stays empty, every later call then
  // failing with that same error.
  static std::pair<DB, Error> Open(std::string_view dsn);

  // One connection attempt (or an idle connection) and a ping.
  Error Ping() const;
  std::pair<Stmt, Error> Prepare(std::string_view query) const;
  // Prepares, executes with the values and reads all rows.
  std::pair<Rows, Error> Query(std::string_view query, const Args& args) const;
  // The first row into the targets; kNoRows when there is none.
  Error QueryRow(std::string_view query, const Args& args,
                 std::initializer_list<Target> targets) const;

  // Connections kept idle right now.
  std::size_t IdleCount() const;

 private:
  std::shared_ptr<Pool> pool_;
  Error open_error_;
};

}  // namespace platform::mysql
