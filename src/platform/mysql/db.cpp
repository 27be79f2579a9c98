// Statements, rows and transactions over pooled connections, in the binary
// protocol; each connection keeps the statements prepared on it
// (mysql_statements.hpp), inside a transaction or not.
#include "platform/mysql/db.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/mysql/convert.hpp"
#include "platform/mysql/dsn.hpp"
#include "platform/mysql/error.hpp"
#include "platform/mysql/pool.hpp"

namespace platform::mysql {

constexpr std::string_view kNotOpen = "sql: database is not open";

Error NotOpen() { return Error(std::string(kNotOpen), Code::kNotRun); }
Error StatementClosed() { return Error("sql: statement is closed", Code::kNotRun); }

// A prepared statement and the connection it lives on: its own lease, or
// a transaction's, which it borrows (Statement is never moved, so the
// pointer to its own member stays valid; pool is null then). Handed back, a
// statement that met no error is kept by its connection for the next call
// with the same text, inside a transaction or not; one that failed is
// closed (its state is not trusted).
struct Statement {
  std::shared_ptr<Pool> pool;
  std::string query;
  Lease own;
  Lease* lease = &own;
  MYSQL_STMT* handle = nullptr;
  bool failed = false;

  ~Statement() { Close(); }
  void Close() {
    if (handle != nullptr) {
      MYSQL_STMT* statement = std::exchange(handle, nullptr);
      // Rows not read whole were stored on the client: dropping them leaves
      // the connection clean for the next statement.
      if (!failed && !lease->Broken() && mysql_stmt_free_result(statement) == 0 &&
          !mysql_more_results(lease->Get())) {
        if (!lease->Statements().Keep(std::move(query), statement)) lease->MarkBroken();
      } else if (mysql_stmt_close(statement) != 0) {
        lease->MarkBroken();
      }
    }
    own.Release();
  }
  // Records whether the connection survived the error and returns it.
  Error Fail() {
    failed = true;
    if (IsConnectionError(mysql_stmt_errno(handle))) lease->MarkBroken();
    return DriverError(handle);
  }
};

namespace {

// Gives the statement its query on its connection: the statement that
// connection keeps for it, else a new one prepared there.
Error PrepareHere(Statement& statement, std::string_view query) {
  statement.query = query;
  statement.handle = statement.lease->Statements().Take(query);
  if (statement.handle != nullptr) return Error();
  statement.handle = mysql_stmt_init(statement.lease->Get());
  if (statement.handle == nullptr) {
    statement.lease->MarkBroken();
    return DriverError(statement.lease->Get());
  }
  if (mysql_stmt_prepare(statement.handle, query.data(), query.size()) != 0) return statement.Fail();
  return Error();
}

// A statement for the query on a connection of the pool. A prepare that
// finds the server gone on a reused connection (an idle connection the
// server had already dropped) ran nothing, so one more try on a new
// connection is safe.
std::pair<std::unique_ptr<Statement>, Error> PrepareOn(const std::shared_ptr<Pool>& pool,
                                                       std::string_view query) {
  for (int attempt = 0;; ++attempt) {
    auto [lease, error] = pool->Acquire();
    if (error) return {nullptr, error};
    auto statement = std::make_unique<Statement>();
    statement->pool = pool;
    const bool reused = lease.Reused();
    statement->own = std::move(lease);
    Error failure = PrepareHere(*statement, query);
    if (!failure) return {std::move(statement), Error()};
    const unsigned code = statement->handle != nullptr ? mysql_stmt_errno(statement->handle) : 0;
    if (attempt == 0 && reused && code == CR_SERVER_GONE_ERROR) continue;
    return {nullptr, failure};
  }
}

// A statement for the query on a transaction's connection; never moved to
// another one (the transaction lives on this one).
std::pair<std::unique_ptr<Statement>, Error> PrepareInTx(Lease& lease, std::string_view query) {
  auto statement = std::make_unique<Statement>();
  statement->lease = &lease;
  if (Error error = PrepareHere(*statement, query)) return {nullptr, error};
  return {std::move(statement), Error()};
}

// Holds what the bound parameters point at while the statement executes.
struct BoundArgs {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
};

Error ExecuteOnce(Statement& statement, const Args& args, BoundArgs& bound) {
  const unsigned long expected = mysql_stmt_param_count(statement.handle);
  if (expected != args.size()) {
    return Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                     std::to_string(args.size()),
                 Code::kNotRun);
  }
  bound.binds.assign(args.size(), MYSQL_BIND{});
  bound.lengths.assign(args.size(), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& bind = bound.binds[i];
    if (const auto* integer = std::get_if<std::int64_t>(&args[i])) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<std::int64_t*>(integer);
    } else {
      const std::string& text = std::get<std::string>(args[i]);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text.data());
      bind.buffer_length = text.size();
      bound.lengths[i] = text.size();
      bind.length = &bound.lengths[i];
    }
  }
  if (!args.empty() && mysql_stmt_bind_param(statement.handle, bound.binds.data()) != 0) {
    return statement.Fail();
  }
  if (mysql_stmt_execute(statement.handle) != 0) return statement.Fail();
  return Error();
}

// Failures of an execute that prove the server never ran the statement, so
// that running it elsewhere cannot run it twice: the request could not be
// sent (a cut-off request is never run), or the server does not know the
// statement. A connection lost while waiting for the answer (2013) is not
// one of them: the statement may have run, and a server that stopped
// answering would only be waited for again. A server restart is caught
// before that by the pool, which drops idle connections that the server
// closed.
constexpr unsigned kNeverRan[] = {CR_SERVER_GONE_ERROR, ER_UNKNOWN_STMT_HANDLER};

bool NeverRan(unsigned code) {
  return std::find(std::begin(kNeverRan), std::end(kNeverRan), code) != std::end(kNeverRan);
}

// Executes the statement. On a reused connection, a failure that proves it
// never ran (see kNeverRan; a kept statement on a connection that died)
// is tried once more with the statement prepared anew (on a new connection
// when its own failed), where it then lives. When that prepare fails, the
// statement is closed. Inside a transaction there is no second try: the
// transaction lives on its one connection.
Error Execute(Statement& statement, const Args& args, BoundArgs& bound) {
  if (statement.handle == nullptr) return StatementClosed();
  const bool reused = statement.lease->Reused();
  Error error = ExecuteOnce(statement, args, bound);
  if (!error || !reused || !statement.failed || statement.pool == nullptr ||
      !NeverRan(mysql_stmt_errno(statement.handle))) {
    return error;
  }
  std::string query = statement.query;
  statement.Close();
  auto [fresh, prepare_error] = PrepareOn(statement.pool, query);
  if (prepare_error) return prepare_error;
  statement.query = std::move(fresh->query);
  statement.own = std::move(fresh->own);
  statement.handle = std::exchange(fresh->handle, nullptr);
  statement.failed = false;
  return ExecuteOnce(statement, args, bound);
}

}  // namespace

//---------------------------------------------------------------------------
// Result sets

// One column of the result and the buffers its values are fetched into.
struct Column {
  MYSQL_FIELD field{};  // without its name pointers
  std::string name;
  std::int64_t integer = 0;
  double real = 0;
  float real32 = 0;
  MYSQL_TIME time{};
  std::vector<char> bytes;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

struct ResultSet {
  std::vector<Column> columns;
  std::vector<MYSQL_BIND> binds;
  Error error;
  bool on_row = false;
  unsigned warnings = 0;
  std::unique_ptr<Statement> statement;  // released first
};

namespace {

// Binds each column to a buffer of its kind: integers, floating point and
// date-times natively, everything else as bytes of the longest value.
void BindColumn(Column& column, MYSQL_BIND& bind) {
  const MYSQL_FIELD& field = column.field;
  bind = MYSQL_BIND{};
  bind.is_null = &column.is_null;
  bind.error = &column.error;
  bind.length = &column.length;
  if (IsInteger(field.type)) {
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &column.integer;
    bind.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
    return;
  }
  switch (field.type) {
    case MYSQL_TYPE_FLOAT:
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &column.real32;
      break;
    case MYSQL_TYPE_DOUBLE:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.real;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      bind.buffer_type = field.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : field.type;
      bind.buffer = &column.time;
      break;
    default:
      column.bytes.resize(std::max<unsigned long>(field.max_length, 1));
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.bytes.data();
      bind.buffer_length = column.bytes.size();
      break;
  }
}

Cell ToCell(const Column& column) {
  Cell cell;
  cell.type = column.field.type;
  cell.decimals = column.field.decimals;
  cell.is_unsigned = (column.field.flags & UNSIGNED_FLAG) != 0;
  cell.is_null = column.is_null != 0;
  cell.integer = column.integer;
  cell.real = column.field.type == MYSQL_TYPE_FLOAT ? column.real32 : column.real;
  cell.time = column.time;
  if (!column.bytes.empty()) {
    cell.bytes.assign(column.bytes.data(), std::min<std::size_t>(column.length, column.bytes.size()));
  }
  return cell;
}

// Reads the whole result to the client, then binds the columns to buffers
// large enough for the longest value.
Error Store(ResultSet& set) {
  MYSQL_STMT* handle = set.statement->handle;
  const my_bool update_max_length = 1;
  mysql_stmt_attr_set(handle, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  if (mysql_stmt_store_result(handle) != 0) return set.statement->Fail();
  MYSQL_RES* metadata = mysql_stmt_result_metadata(handle);
  if (metadata == nullptr) return Error();  // no result columns
  const unsigned count = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  set.columns.resize(count);
  set.binds.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    set.columns[i].field = fields[i];
    set.columns[i].name = fields[i].name != nullptr ? fields[i].name : "";
    BindColumn(set.columns[i], set.binds[i]);
  }
  // The field's strings live in the metadata, which goes now.
  mysql_free_result(metadata);
  for (auto& column : set.columns) {
    column.field.name = column.field.org_name = column.field.table = column.field.org_table =
        column.field.db = column.field.catalog = column.field.def = nullptr;
  }
  if (count > 0 && mysql_stmt_bind_result(handle, set.binds.data()) != 0) {
    return set.statement->Fail();
  }
  return Error();
}

}  // namespace

// Executes a prepared statement and reads its rows in full (a friend of Rows).
std::pair<Rows, Error> QueryWith(std::unique_ptr<Statement> statement, const Args& args) {
  auto set = std::make_unique<ResultSet>();
  set->statement = std::move(statement);
  BoundArgs bound;
  if (Error e = Execute(*set->statement, args, bound)) return {Rows(), e};
  if (Error e = Store(*set)) return {Rows(), e};
  // Counted in the result's last packet, which Store has read.
  set->warnings = static_cast<unsigned>(mysql_stmt_warning_count(set->statement->handle));
  Rows rows;
  rows.set_ = std::move(set);
  return {std::move(rows), Error()};
}

namespace {

Error FirstRow(std::pair<Rows, Error> result, std::initializer_list<Target> targets) {
  auto& [rows, error] = result;
  if (error) return error;
  if (!rows.Next()) {
    if (Error e = rows.Err()) return e;
    return Error(std::string(kNoRows), Code::kNoRows);
  }
  return rows.Scan(targets);
}

}  // namespace

//---------------------------------------------------------------------------
// Rows

Rows::Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (set_ == nullptr || set_->error) return false;
  set_->on_row = false;
  MYSQL_STMT* handle = set_->statement->handle;
  const int result = mysql_stmt_fetch(handle);
  if (result == MYSQL_NO_DATA) return false;
  if (result == 1) {
    set_->error = set_->statement->Fail();
    return false;
  }
  if (result == MYSQL_DATA_TRUNCATED) {
    // A value longer than its buffer: fetch that column again in full.
    for (unsigned i = 0; i < set_->columns.size(); ++i) {
      Column& column = set_->columns[i];
      if (!column.error || column.bytes.empty() || column.length <= column.bytes.size()) continue;
      column.bytes.resize(column.length);
      MYSQL_BIND& bind = set_->binds[i];
      bind.buffer = column.bytes.data();
      bind.buffer_length = column.bytes.size();
      if (mysql_stmt_fetch_column(handle, &bind, i, 0) != 0) {
        set_->error = set_->statement->Fail();
        return false;
      }
    }
    mysql_stmt_bind_result(handle, set_->binds.data());
  }
  set_->on_row = true;
  return true;
}

Error Rows::Scan(std::initializer_list<Target> targets) {
  if (set_ == nullptr || !set_->on_row) {
    return Error("sql: Scan called without a current row", Code::kNotRun);
  }
  if (targets.size() > set_->columns.size()) {
    return Error("sql: " + std::to_string(targets.size()) + " fields for " +
                     std::to_string(set_->columns.size()) + " columns",
                 Code::kNotRun);
  }
  std::size_t i = 0;
  for (const Target& target : targets) {
    const Column& column = set_->columns[i++];
    const Cell cell = ToCell(column);
    Error error;
    if (auto* const* integer = std::get_if<std::int64_t*>(&target)) {
      std::int64_t value = 0;
      error = ReadInt(cell, value);
      if (!error) **integer = value;
    } else if (auto* const* nullable = std::get_if<std::optional<std::string>*>(&target)) {
      std::string value;
      if (cell.is_null) {
        (*nullable)->reset();
      } else if (!(error = ReadText(cell, value))) {
        **nullable = std::move(value);
      }
    } else {
      std::string value;
      error = ReadText(cell, value);
      if (!error) *std::get<std::string*>(target) = std::move(value);
    }
    if (error) {
      return Error("sql: column \"" + column.name + "\": " + error.Message(), Code::kColumn);
    }
  }
  return Error();
}

Error Rows::Err() const { return set_ ? set_->error : Error(); }

unsigned Rows::Warnings() const { return set_ ? set_->warnings : 0; }

void Rows::Close() { set_.reset(); }

//---------------------------------------------------------------------------
// Stmt

Stmt::Stmt() = default;
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;

std::pair<std::int64_t, Error> Stmt::Exec(const Args& args) {
  if (statement_ == nullptr) return {0, StatementClosed()};
  BoundArgs bound;
  if (Error error = Execute(*statement_, args, bound)) return {0, error};
  const auto affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(statement_->handle));
  // A statement that returns rows: drop them so the connection is clean.
  if (mysql_stmt_field_count(statement_->handle) > 0) {
    if (mysql_stmt_store_result(statement_->handle) != 0) return {0, statement_->Fail()};
    mysql_stmt_free_result(statement_->handle);
  }
  return {affected, Error()};
}

void Stmt::Close() { statement_.reset(); }

//---------------------------------------------------------------------------
// DB

std::pair<DB, Error> DB::Open(std::string_view dsn, PoolLimits limits) {
  EnsureThreadReady();
  DB db;
  auto [parsed, error] = ParseDsn(dsn);
  if (error) {
    // Every call on the handle fails with it: a query that cannot run.
    db.open_error_ = Error(error.Message(), Code::kNotRun);
    return {db, db.open_error_};
  }
  db.pool_ = std::make_shared<Pool>(std::move(parsed), limits);
  return {db, Error()};
}

Error DB::Ping() const {
  if (pool_ == nullptr) return open_error_ ? open_error_ : NotOpen();
  auto [lease, error] = pool_->Acquire();
  if (error) return error;
  if (mysql_ping(lease.Get()) != 0) {
    lease.MarkBroken();
    return DriverError(lease.Get());
  }
  return Error();
}

std::pair<std::int64_t, Error> DB::Exec(std::string_view query, const Args& args) const {
  auto [stmt, error] = Prepare(query);
  if (error) return {0, error};
  return stmt.Exec(args);
}

std::pair<Stmt, Error> DB::Prepare(std::string_view query) const {
  if (pool_ == nullptr) return {Stmt(), open_error_ ? open_error_ : NotOpen()};
  auto [statement, error] = PrepareOn(pool_, query);
  if (error) return {Stmt(), error};
  Stmt stmt;
  stmt.statement_ = std::move(statement);
  return {std::move(stmt), Error()};
}

std::pair<Rows, Error> DB::Query(std::string_view query, const Args& args) const {
  auto [stmt, error] = Prepare(query);
  if (error) return {Rows(), error};
  return QueryWith(std::move(stmt.statement_), args);
}

Error DB::QueryRow(std::string_view query, const Args& args,
                   std::initializer_list<Target> targets) const {
  return FirstRow(Query(query, args), targets);
}

std::pair<Tx, Error> DB::Begin(Isolation isolation) const {
  if (pool_ == nullptr) return {Tx(), open_error_ ? open_error_ : NotOpen()};
  // The isolation applies to the next transaction of the session only.
  static constexpr std::string_view kReadCommitted = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
  static constexpr std::string_view kStart = "START TRANSACTION";
  for (int attempt = 0;; ++attempt) {
    auto [lease, error] = pool_->Acquire();
    if (error) return {Tx(), error};
    Tx tx;
    tx.lease_ = std::make_unique<Lease>(std::move(lease));
    MYSQL* connection = tx.lease_->Get();
    const bool ok = (isolation == Isolation::kDefault ||
                     mysql_real_query(connection, kReadCommitted.data(), kReadCommitted.size()) == 0) &&
                    mysql_real_query(connection, kStart.data(), kStart.size()) == 0;
    if (ok) return {std::move(tx), Error()};
    const unsigned code = mysql_errno(connection);
    Error failure = DriverError(connection);
    // Whatever failed, the session may be left half set up: it goes.
    tx.lease_->MarkBroken();
    // As in Prepare: an idle connection the server had dropped ran nothing.
    if (attempt == 0 && tx.lease_->Reused() && code == CR_SERVER_GONE_ERROR) continue;
    return {Tx(), failure};
  }
}

std::size_t DB::IdleCount() const { return pool_ ? pool_->IdleCount() : 0; }

std::size_t DB::OpenCount() const { return pool_ ? pool_->OpenCount() : 0; }

//---------------------------------------------------------------------------
// Tx

namespace {
constexpr std::string_view kTxEnded = "sql: transaction has already been committed or rolled back";
}  // namespace

Tx::Tx() = default;
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Rollback();
    lease_ = std::move(other.lease_);
  }
  return *this;
}
Tx::~Tx() { Rollback(); }

std::pair<std::int64_t, Error> Tx::Exec(std::string_view query, const Args& args) {
  if (lease_ == nullptr) return {0, Error(std::string(kTxEnded), Code::kNotRun)};
  auto [statement, error] = PrepareInTx(*lease_, query);
  if (error) return {0, error};
  Stmt stmt;
  stmt.statement_ = std::move(statement);
  return stmt.Exec(args);
}

std::pair<Rows, Error> Tx::Query(std::string_view query, const Args& args) {
  if (lease_ == nullptr) return {Rows(), Error(std::string(kTxEnded), Code::kNotRun)};
  auto [statement, error] = PrepareInTx(*lease_, query);
  if (error) return {Rows(), error};
  return QueryWith(std::move(statement), args);
}

Error Tx::QueryRow(std::string_view query, const Args& args, std::initializer_list<Target> targets) {
  return FirstRow(Query(query, args), targets);
}

Error Tx::Commit() {
  if (lease_ == nullptr) return Error(std::string(kTxEnded), Code::kNotRun);
  Error failure;
  if (mysql_commit(lease_->Get()) != 0) {
    failure = DriverError(lease_->Get());
    // Whether or not the server has it, the connection goes: a later
    // transaction must not start inside this one.
    lease_->MarkBroken();
  }
  lease_.reset();
  return failure;
}

void Tx::Rollback() {
  if (lease_ == nullptr) return;
  // A connection already broken is closed, which ends the transaction on
  // the server without another wait for a server that may not answer.
  if (!lease_->Broken() && mysql_rollback(lease_->Get()) != 0) lease_->MarkBroken();
  lease_.reset();
}

}  // namespace platform::mysql
