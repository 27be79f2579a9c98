// Writes that many callers make at once, gathered into few statements. Each
// caller awaits the answer for its own row; the rows handed in while earlier
// rounds are on their way to the database (or within the same turn of the
// event loops, before a round has started) are written together, one
// multi-row statement a round, on the database's threads. A lone row gets
// the statement it would have by itself, so a quiet service writes as it
// would without batching.
//
// What decides a round:
// - at most max_rows rows, rounded down to a power of two: a connection
//   keeps the statements it prepared by their text (statements.hpp), and
//   the powers of two keep a writer to a handful of texts (1, 2, 4, ... 64)
//   that stay prepared; the rows left over go in the next round;
// - at most max_bytes of bound values, so that one large value (a 20 MiB
//   push name) never makes the statement of its neighbours too large: a row
//   larger than that goes alone;
// - a key is in one round at a time, and two rows with one key never share
//   a round: rows of one key are written in the order they came, each one
//   seeing what the one before it wrote, as one statement after another.
// At most `rounds` rounds are under way at once, each holding one thread and
// one connection of the database. A round whose multi-row statement was
// refused by the server in a way one row may have caused (StatementRefused)
// writes its rows one by one instead, each with its own answer.
//
// Hand-written rather than the client library's array binding (one
// prepared statement executed for an array of rows): on the servers this
// runs against (MariaDB 10.x) an array execution reports one affected-row
// count for all its rows and returns no rows (RETURNING), so it cannot give
// each caller its own answer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mysql/database.hpp"

namespace platform::mysql {

// The text of a multi-row statement: head, then `count` times row separated
// by commas, then tail ("INSERT ... VALUES " "(?, ?)" " RETURNING ...").
inline std::string MultiRow(std::string_view head, std::string_view row, std::size_t count,
                            std::string_view tail = {}) {
  std::string text;
  text.reserve(head.size() + count * (row.size() + 2) + tail.size());
  text += head;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += row;
  }
  text += tail;
  return text;
}

// A key made of several values, none of which can pass for another's:
// each is preceded by its length.
inline std::string JoinKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

struct BatchLimits {
  std::size_t max_rows = 64;          // rows in one round at most
  std::size_t max_bytes = 64 * 1024;  // bound values of one round at most, but for a row alone
  std::size_t rounds = 2;             // rounds under way at once
};

// What a writer does with its rows. None of the functions may throw.
template <class Row, class Answer>
struct BatchWrites {
  // The row's identity (see the top of the file).
  std::function<std::string(const Row&)> key;
  // The bytes of its bound values, about.
  std::function<std::size_t(const Row&)> bytes;
  // One row alone, with the statement it has by itself.
  std::function<Answer(const DB&, const Row&)> one;
  // Two rows or more in one go: one answer per row, in their order; or none
  // when the rows are to be written one by one instead (the statement was
  // refused and nothing was written).
  std::function<std::optional<std::vector<Answer>>(const DB&, std::span<const Row>)> many;
};

template <class Row, class Answer>
class BatchWriter {
 public:
  // db outlives the writer; rounds under way keep what they use alive.
  BatchWriter(const Database& db, BatchWrites<Row, Answer> writes, BatchLimits limits = {})
      : db_(db), state_(std::make_shared<State>(std::move(writes), limits)) {}
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // The answer for this row, once its round is done; it comes back on the
  // awaiting coroutine's executor. Not a coroutine itself (see
  // BlockingPool::Run): the row goes into the awaitable here, and into the
  // waiting list when it is awaited.
  boost::asio::awaitable<Answer> Write(Row row) const {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Answer)>(
        [this, row = std::move(row)](auto handler) mutable {
          // Counted as work of the awaiting loop while it waits here, so
          // that a loop with nothing else to do does not return meanwhile.
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          Add(Entry{std::move(row), std::move(handler), std::move(work)});
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Entry {
    Row row;
    boost::asio::any_completion_handler<void(Answer)> done;
    boost::asio::any_io_executor work;
  };

  struct State {
    State(BatchWrites<Row, Answer> writes, BatchLimits limits) : writes(std::move(writes)), limits(limits) {}
    const BatchWrites<Row, Answer> writes;
    const BatchLimits limits;
    std::mutex mutex;
    std::list<Entry> waiting;      // in arrival order
    std::set<std::string> busy;    // keys of the rows in the rounds under way
    std::size_t running = 0;       // rounds under way
  };

  // A round looks at most this many waiting rows for its own: past rows
  // whose key is busy, the rest wait for a later round anyway.
  static constexpr std::size_t kLookAhead = 4;

  void Add(Entry entry) const {
    bool start = false;
    {
      const std::lock_guard lock(state_->mutex);
      state_->waiting.push_back(std::move(entry));
      if (state_->running < state_->limits.rounds) {
        ++state_->running;
        start = true;
      }
    }
    if (start) db_.Post([state = state_](const DB& db) { Rounds(*state, db); });
  }

  // One round's rows, taken out of the waiting list, and who waits for each.
  struct Round {
    std::vector<Row> rows;
    std::vector<std::string> keys;
    std::vector<std::pair<boost::asio::any_completion_handler<void(Answer)>, boost::asio::any_io_executor>> waiters;
  };

  // On a database thread: rounds one after another while rows wait.
  static void Rounds(State& state, const DB& db) {
    for (;;) {
      Round round = Take(state);
      if (round.rows.empty()) return;
      std::vector<Answer> answers = WriteRound(state.writes, db, round.rows);
      {
        const std::lock_guard lock(state.mutex);
        for (const std::string& key : round.keys) state.busy.erase(key);
      }
      for (std::size_t i = 0; i < answers.size(); ++i) {
        auto& [done, work] = round.waiters[i];
        boost::asio::post(work, [done = std::move(done), value = std::move(answers[i])]() mutable {
          std::move(done)(std::move(value));
        });
      }
    }
  }

  // The next round's rows, taken out of the waiting list with their keys
  // marked busy; none (and the rounds end) when no waiting row can go now.
  static Round Take(State& state) {
    const std::lock_guard lock(state.mutex);
    const BatchLimits& limits = state.limits;
    std::vector<typename std::list<Entry>::iterator> chosen;
    std::vector<std::string> keys;
    std::size_t bytes = 0;
    std::size_t looked = 0;
    for (auto it = state.waiting.begin();
         it != state.waiting.end() && chosen.size() < limits.max_rows && looked < kLookAhead * limits.max_rows;
         ++it, ++looked) {
      std::string key = state.writes.key(it->row);
      if (state.busy.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      const std::size_t size = state.writes.bytes(it->row);
      if (!chosen.empty() && bytes + size > limits.max_bytes) break;
      bytes += size;
      keys.push_back(std::move(key));
      chosen.push_back(it);
    }
    Round round;
    if (chosen.empty()) {
      --state.running;
      return round;
    }
    const std::size_t count = std::bit_floor(chosen.size());
    keys.resize(count);
    round.rows.reserve(count);
    round.waiters.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      Entry& entry = *chosen[i];
      state.busy.insert(keys[i]);
      round.rows.push_back(std::move(entry.row));
      round.waiters.emplace_back(std::move(entry.done), std::move(entry.work));
      state.waiting.erase(chosen[i]);
    }
    round.keys = std::move(keys);
    return round;
  }

  static std::vector<Answer> WriteRound(const BatchWrites<Row, Answer>& writes, const DB& db,
                                        const std::vector<Row>& rows) {
    if (rows.size() > 1) {
      if (std::optional<std::vector<Answer>> answers = writes.many(db, rows)) return std::move(*answers);
    }
    std::vector<Answer> answers;
    answers.reserve(rows.size());
    for (const Row& row : rows) answers.push_back(writes.one(db, row));
    return answers;
  }

  const Database& db_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::mysql
