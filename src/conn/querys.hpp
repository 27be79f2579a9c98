// The contact book: the contacts database's one statement, the upsert of a
// message's sender. Built once on the contacts database; each upsert is
// awaited and runs on that database's threads, together with the upserts
// made at the same time (platform/mysql/batch_writer.hpp), each with its own
// count, lines and error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/mysql/batch_writer.hpp"
#include "platform/mysql/database.hpp"

namespace conn {

// The stores' error policy (platform/mysql/database.hpp); the upsert prints
// its own lines, its error among them.
class ContactBook {
 public:
  // db: the contacts database (an empty handle fails every call); it
  // outlives the book.
  explicit ContactBook(const platform::mysql::Database& db);

  // Inserts or updates the contactos row of the chat address with the push
  // name and avatar file (last_seen set to the server's now on update).
  // Prints the local time, then the affected rows (1 new, 2 changed, 0
  // unchanged) with "<nil>"; those rows, or the error of a statement that
  // could not be prepared or executed (printed too).
  boost::asio::awaitable<platform::Result<std::int64_t>> InsertContact(std::string name, std::string chat,
                                                                        std::string avatar) const;

  // What one upsert writes, and what it prints: the local time when its
  // statement ran (empty when none could be prepared), then its count or
  // error.
  struct Contact {
    std::string name;
    std::string chat;
    std::string avatar;
  };
  struct Upserted {
    std::string time;
    platform::Result<std::int64_t> affected;
  };

 private:
  platform::mysql::BatchWriter<Contact, Upserted> upserts_;
};

}  // namespace conn
