// The queue against a real MariaDB: stores on one database stand for
// instances sharing it, threads for their workers. Times are the server's;
// delays and leases are short where a test waits them out.
#include "delivery/queue_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/mysql/database.hpp"
#include "platform/mysql/error.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"

namespace {

using namespace std::chrono_literals;
using delivery::Enqueued;
using delivery::QueueErrc;
using delivery::QueuedWork;
using delivery::QueueStore;
using platform::mysql::Database;
using platform::mysql::DB;

// A chat message as the webhook stores it.
delivery::NewWork Message(const std::string& chat, const std::string& id, const std::string& event = "{}") {
  return {.kind = "message", .chat = chat, .key = id, .payload = event};
}

// The error of a store call without a value, or none.
platform::Error Done(boost::asio::awaitable<platform::Result<void>> call) {
  // A default Error tests false, so a call that succeeded reads as ASSERT_FALSE(Done(...)) in the
  // tests.
  const auto done = support::Await(std::move(call));
  return done ? platform::Error() : done.error();
}

// The value of a store call, or its error.
template <class T>
std::pair<T, platform::Error> Get(boost::asio::awaitable<platform::Result<T>> call) {
  // After a failure the first half is a default T, which can look like a real answer: an empty
  // optional from Claim also means that nothing was claimable. Callers therefore look at the error
  // before the value.
  auto got = support::Await(std::move(call));
  if (!got) return {T{}, got.error()};
  return {std::move(*got), platform::Error()};
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = support::SharedMariaDb().NewDatabases();
    db = std::make_unique<Database>(DB::Open(dbs->ContactsDsn()).first);
    queue = std::make_unique<QueueStore>(*db);
    ASSERT_FALSE(Done(queue->Create()));
  }

  // A failed call is recorded as a test failure here, so tests that only need the message in the
  // queue can ignore the result.
  Enqueued Store(const std::string& chat, const std::string& id, const std::string& event = "{}") const {
    auto [result, error] = Get(queue->Enqueue(Message(chat, id, event)));
    EXPECT_FALSE(error) << error.Message();
    return result;
  }
  // "chat id" of the message claimed, or "none".
  std::string ClaimName(std::string_view owner, std::chrono::milliseconds lease = 30s) const {
    // This is more than a look: a message it names is now leased to the owner, for 30 s by
    // default, and its chat stays closed to later claims. Only an answer of "none" leaves the
    // queue as it was.
    auto [message, error] = Get(queue->Claim(std::string(owner), lease));
    EXPECT_FALSE(error) << error.Message();
    return message ? message->chat + " " + message->key : "none";
  }
  // For claims that must find something. When none is found the failure is recorded and an empty
  // QueuedWork returned, so the test runs on instead of throwing.
  QueuedWork Take(std::string_view owner, std::chrono::milliseconds lease = 30s) const {
    auto [message, error] = Get(queue->Claim(std::string(owner), lease));
    EXPECT_FALSE(error) << error.Message();
    EXPECT_TRUE(message.has_value());
    return message.value_or(QueuedWork{});
  }
  // Reads the first column of the first row; at() throws if the query gives no row. SQL NULL
  // becomes the text "NULL", which is what GROUP_CONCAT over no rows would give.
  std::string Scalar(const std::string& sql) const { return dbs->QueryContacts(sql).at(0).at(0).value_or("NULL"); }

  std::unique_ptr<support::Databases> dbs;
  std::unique_ptr<Database> db;
  std::unique_ptr<QueueStore> queue;
};

TEST_F(Queue, EachMessageIsStoredOnceWithItsDeliveryRecord) {
  // The event as received, byte for byte.
  std::string event = "{\"Info\":{\"ID\":\"A\"},\"x\":\"\\u00e9 'q' ";
  // The zero byte is appended by itself because a string built from a literal would end at it.
  // Together with the byte 0xff, which is not valid UTF-8, it shows that the payload is kept as
  // bytes and not as text.
  event += '\0';
  event += "\xff\"}";
  EXPECT_EQ(Store("1@s", "A", event), Enqueued::kStored);
  EXPECT_EQ(Store("1@s", "A", event), Enqueued::kRepeat);
  EXPECT_EQ(Store("2@s", "A"), Enqueued::kStored) << "the same ID in another chat is another message";
  // A message the redelivery guard recorded (direct mode, or before a
  // switch) is a repeat too.
  dbs->ExecContacts("INSERT INTO deliveries (chat, message_id, received_at) VALUES ('3@s', 'B', UTC_TIMESTAMP())");
  EXPECT_EQ(Store("3@s", "B"), Enqueued::kRepeat);
  // Its deliveries row gone (housekeeping) while it still waits: the
  // queue's own key still knows it, and nothing changes.
  dbs->ExecContacts("DELETE FROM deliveries WHERE chat = '1@s'");
  EXPECT_EQ(Store("1@s", "A"), Enqueued::kRepeat);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM deliveries WHERE chat = '1@s'"), "0") << "a repeat is rolled back";

  // The queue holds A of chat 1@s and A of chat 2@s. The two deliveries rows are a different pair:
  // 2@s A and the 3@s B inserted by hand, as the row of 1@s was deleted.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_queue"), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM deliveries"), "2");
  EXPECT_EQ(Take("w").payload, event);
}

TEST_F(Queue, ConcurrentDeliveriesOfOneMessageStoreItOnce) {
  std::atomic<int> stored{0}, repeats{0}, errors{0};
  std::vector<std::thread> threads;
  // Every thread goes through M0 to M19 in the same order, so they meet on the same keys. Of the 8
  // * 20 = 160 calls, 20 store and the other 140 must come back as repeats, not as duplicate-key
  // or deadlock errors.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int m = 0; m < 20; ++m) {
        auto [result, error] = Get(queue->Enqueue(Message("1@s", "M" + std::to_string(m))));
        (error ? errors : result == Enqueued::kStored ? stored : repeats)++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(stored, 20);
  EXPECT_EQ(repeats, 7 * 20);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_queue"), "20");
}

TEST_F(Queue, MessagesItCannotKeyOrHoldAreRefusedByKind) {
  // Each case breaks one limit by the smallest step: an empty ID, 256 bytes where 255 fit, one
  // byte over the payload limit. The store after the loop sits exactly on all three limits and
  // must pass.
  const struct {
    const char* what;
    std::string chat, id;
    std::size_t event_size;
  } cases[] = {
      {"no message ID", "1@s", "", 2},
      {"chat too long", std::string(256, 'c'), "A", 2},
      {"ID too long", "1@s", std::string(256, 'i'), 2},
      {"event too large", "1@s", "A", delivery::kQueuedPayloadMax + 1},
  };
  for (const auto& c : cases) {
    auto [result, error] = Get(queue->Enqueue(Message(c.chat, c.id, std::string(c.event_size, ' '))));
    // The kind is what lets a caller tell a message that can never be queued from a database that
    // failed, which is reported as platform::mysql::Errc::kFailed.
    EXPECT_EQ(error.Kind(), QueueErrc::kNotQueueable) << c.what << ": " << error.Message();
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_queue"), "0");
  EXPECT_EQ(Store(std::string(255, 'c'), std::string(255, 'i'), std::string(delivery::kQueuedPayloadMax, ' ')),
            Enqueued::kStored)
      << "the largest that fit";
}

TEST_F(Queue, AChatsMessagesRunOneAfterAnotherInArrivalOrder) {
  Store("1@s", "A1");
  Store("2@s", "B1");
  Store("1@s", "A2");
  Store("1@s", "A3");
  Store("2@s", "B2");

  const QueuedWork a1 = Take("w1");
  EXPECT_EQ(a1.key, "A1");
  EXPECT_EQ(ClaimName("w2"), "2@s B1") << "another chat runs side by side";
  EXPECT_EQ(ClaimName("w3"), "none") << "both chats have a message running";
  ASSERT_FALSE(Done(queue->Finish(a1.id, "w1")));
  // A1 is finished, so chat 1@s is open again and A2 is its earliest message. B2 still waits, as
  // w2 has not finished B1.
  const QueuedWork a2 = Take("w3");
  EXPECT_EQ(a2.key, "A2");
  EXPECT_EQ(ClaimName("w1"), "none");
  ASSERT_FALSE(Done(queue->Finish(a2.id, "w3")));
  EXPECT_EQ(ClaimName("w1"), "1@s A3");
  // There is no state for running: B1 and A3 are leased at this point and still read "queued",
  // just like the waiting B2. Only the lease columns tell them apart.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(message_id, ':', state ORDER BY id) FROM message_queue"),
            "A1:done,B1:queued,A2:done,A3:queued,B2:queued");
}

// The earlier message of a chat commits after a later one (two webhook
// requests racing): while the earlier one's insert is uncommitted the claim
// cannot see it, and would take the later one; the claim's locked check
// waits for it and takes the earlier one instead.
TEST_F(Queue, AnEarlierMessageCommittedLateStillRunsFirst) {
  // The raw transaction takes its auto-increment id when the INSERT runs, not when it commits, so
  // 'first' has the lower id although 'second' is committed before it.
  auto [slow, begin_error] = db->Handle().Begin();
  ASSERT_FALSE(begin_error);
  ASSERT_FALSE(slow.Exec("INSERT INTO message_queue (chat, message_id, event, received_at, ready_at) "
                         "VALUES ('1@s', 'first', '{}', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                         {})
                   .second);
  Store("1@s", "second");
  // The commit comes from another thread because the claim below is expected to block until it
  // happens. Should a slow machine commit before the claim starts, the claim simply sees both
  // rows, and the expected answer is the same.
  std::thread commit([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(slow.Commit());
  });
  const std::string claimed = ClaimName("w1");
  commit.join();
  EXPECT_EQ(claimed, "1@s first");
  EXPECT_EQ(ClaimName("w2"), "none");
}

// Workers of several instances claim while the webhook stores: every
// message runs once, a chat never on two workers at once, each chat's
// messages in their arrival order.
TEST_F(Queue, ConcurrentWorkersTakeEachMessageOnceAndEachChatAlone) {
  constexpr int kChats = 12, kPerChat = 12, kWorkers = 8;
  constexpr int kTotal = kChats * kPerChat;
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::set<std::string> running;             // chats on a worker now
  std::map<std::string, std::vector<int>> order;  // per chat, the sequence numbers as run
  std::vector<std::string> faults;

  std::thread webhook([&] {
    // The chats take turns in the inner loop, so each has messages spread over the whole run. One
    // thread does all the storing, which makes the arrival order of each chat known: 0 to 11.
    for (int n = 0; n < kPerChat; ++n) {
      for (int c = 0; c < kChats; ++c) {
        auto [result, error] = Get(queue->Enqueue(Message(std::to_string(c) + "@s", std::to_string(n), std::to_string(n))));
        if (error || result != Enqueued::kStored) {
          const std::lock_guard lock(mutex);
          faults.push_back("enqueue: " + error.Message());
        }
      }
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Each worker on its own handle: instances do not share a pool.
      const Database handle(DB::Open(dbs->ContactsDsn()).first);
      const QueueStore mine(handle);
      const std::string owner = "worker-" + std::to_string(w);
      // An empty claim does not mean that the work is over: the webhook thread may still be
      // storing, or the waiting messages may belong to chats that are running. Workers therefore
      // go on until all 144 messages are counted.
      while (finished < kTotal) {
        auto [message, error] = Get(mine.Claim(owner, 30s));
        if (error) {
          const std::lock_guard lock(mutex);
          faults.push_back("claim: " + error.Message());
          return;
        }
        if (!message) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        {
          const std::lock_guard lock(mutex);
          // insert reports false when the chat is already in the set, which means that another
          // worker holds a message of it right now.
          if (!running.insert(message->chat).second) faults.push_back("chat twice at once: " + message->chat);
          order[message->chat].push_back(std::stoi(message->payload));
        }
        // Keeps the chat marked as running for a moment, so that a second worker wrongly given the
        // same chat would overlap with this one and be noticed.
        std::this_thread::sleep_for(1ms);
        {
          const std::lock_guard lock(mutex);
          // Must come before Finish. Once the message is finished another worker may claim the
          // chat's next one at once, and with the chat still in the set that would be recorded as
          // a false fault.
          running.erase(message->chat);
        }
        if (platform::Error e = Done(mine.Finish(message->id, owner))) {
          const std::lock_guard lock(mutex);
          faults.push_back("finish: " + e.Message());
        }
        ++finished;
      }
    });
  }
  webhook.join();
  for (auto& worker : workers) worker.join();

  // Faults are gathered and compared here, on the main thread, after every join; comparing with an
  // empty vector prints their texts when there are any.
  EXPECT_EQ(faults, std::vector<std::string>{});
  std::vector<int> arrival(kPerChat);
  for (int n = 0; n < kPerChat; ++n) arrival[n] = n;
  ASSERT_EQ(order.size(), std::size_t{kChats});
  for (const auto& [chat, runs] : order) EXPECT_EQ(runs, arrival) << chat;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_queue WHERE state = 'done'"), std::to_string(kTotal));
}

TEST_F(Queue, AnExpiredLeaseLetsAnotherWorkerRunTheMessageAgain) {
  Store("1@s", "A");
  Store("1@s", "B");
  // The lease of 300 ms runs out during the 500 ms sleep below, with nobody renewing it. The claim
  // in between finds nothing, because A is still leased and B waits behind it.
  const QueuedWork first = Take("dead", 300ms);
  EXPECT_EQ(ClaimName("w2"), "none");
  std::this_thread::sleep_for(500ms);
  const QueuedWork again = Take("w2");
  EXPECT_EQ(again.id, first.id) << "the message, from its start; the chat's next one waits";
  // The first holder comes back: it holds nothing any more.
  for (const platform::Error& late :
       {Done(queue->Renew(first.id, "dead", 30s)), Done(queue->Finish(first.id, "dead")),
        Done(queue->Retry(first.id, "dead", 1s)), Done(queue->Fail(first.id, "dead")),
        Done(queue->Release(first.id, "dead"))}) {
    // Each of these calls is tied to the lease owner as well as the id. The message is running
    // again under w2, so a late call by "dead" must be refused without touching that lease; w2's
    // Finish below succeeds, which shows that it was not touched.
    EXPECT_EQ(late.Kind(), QueueErrc::kLeaseLost) << late.Message();
  }
  EXPECT_FALSE(Done(queue->Finish(again.id, "w2")));
  EXPECT_EQ(Done(queue->Finish(again.id, "w2")).Kind(), QueueErrc::kLeaseLost) << "finished once";
}

TEST_F(Queue, ARenewedLeaseOutlivesItsFirstLength) {
  Store("1@s", "A");
  const QueuedWork held = Take("w1", 300ms);
  ASSERT_FALSE(Done(queue->Renew(held.id, "w1", 30s)));
  // A second renewal in the same millisecond can write the lease_until that is already there, and
  // MariaDB by default does not count an unchanged row as affected. A count of 0 must therefore
  // not be taken for a lost lease.
  ASSERT_FALSE(Done(queue->Renew(held.id, "w1", 30s))) << "twice within a millisecond";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ClaimName("w2"), "none");
  EXPECT_FALSE(Done(queue->Finish(held.id, "w1")));
}

TEST_F(Queue, ABatchClaimTakesEachChatsFirstInArrivalOrderEachToItsOwner) {
  Store("1@s", "A");
  Store("2@s", "B");
  Store("1@s", "C");
  Store("3@s", "D");
  Store("4@s", "E");
  Store("5@s", "F");
  const QueuedWork held = Take("w0");  // 1@s A: the chat's C waits behind it
  // Owners are paired with messages in order. The ids run A, B, C, D, E, F; A is leased and C is
  // passed over because of it, so w1, w2 and w3 get B, D and E, and F is left.
  auto [claimed, error] = Get(queue->ClaimBatch({"w1", "w2", "w3"}, 30s));
  ASSERT_FALSE(error) << error.Message();
  std::vector<std::string> got;
  for (const auto& c : claimed) got.push_back(c.owner + " " + c.work.chat + " " + c.work.key);
  EXPECT_EQ(got, (std::vector<std::string>{"w1 2@s B", "w2 3@s D", "w3 4@s E"}));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(message_id, ' ', COALESCE(lease_owner, '-') ORDER BY id) FROM message_queue"),
            "A w0,B w1,C -,D w2,E w3,F -");

  // A batch may return fewer claims than it was given owners; the first owner is served and w5 and
  // w6 get nothing.
  std::tie(claimed, error) = Get(queue->ClaimBatch({"w4", "w5", "w6"}, 30s));
  ASSERT_EQ(claimed.size(), 1u) << "F only: C waits behind A";
  EXPECT_EQ(claimed[0].owner + " " + claimed[0].work.key, "w4 F");
  ASSERT_FALSE(Done(queue->Finish(held.id, "w0")));
  std::tie(claimed, error) = Get(queue->ClaimBatch({"w7", "w8"}, 30s));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].owner + " " + claimed[0].work.key, "w7 C") << "its chat's earlier one finished";
  std::tie(claimed, error) = Get(queue->ClaimBatch({"w9"}, 30s));
  // An empty queue, or one with only blocked messages, is a normal answer and not an error.
  EXPECT_FALSE(error);
  EXPECT_TRUE(claimed.empty());
}

TEST_F(Queue, RenewAllExtendsEveryLeaseHeldAndNamesTheLostOnes) {
  // More items than one renewal statement takes.
  const std::size_t count = delivery::kRenewChunk + 3;
  // One chat for each message, since a chat gives out only one message at a time and all of these
  // must be leased together.
  for (std::size_t n = 0; n < count; ++n) Store(std::to_string(n) + "@s", "M" + std::to_string(n));
  // Leases far longer than the test, taken in batches: none expires on the
  // way, however slow the machine.
  std::vector<delivery::HeldLease> held;
  while (held.size() < count) {
    std::vector<std::string> owners;
    // The owner's number is the index its lease will have in held. As claims follow arrival order,
    // held[n] is message M<n> with owner w#<n>, which the checks on M1 and on the last item below
    // depend on.
    for (std::size_t n = held.size(); n < std::min(count, held.size() + 64); ++n) owners.push_back("w#" + std::to_string(n));
    auto [claimed, error] = Get(queue->ClaimBatch(owners, 10min));
    ASSERT_FALSE(error) << error.Message();
    ASSERT_EQ(claimed.size(), owners.size());
    for (const auto& c : claimed) held.push_back({c.work.id, c.owner});
  }
  // Taken over by another after an expiry, finished, and one held as it was.
  dbs->ExecContacts("UPDATE message_queue SET lease_owner = 'other#1', lease_until = UTC_TIMESTAMP(3) + INTERVAL 1 "
                    "MINUTE WHERE message_id = 'M1'");
  ASSERT_FALSE(Done(queue->Finish(held[count - 1].id, held[count - 1].owner)));
  auto [lost, error] = Get(queue->RenewAll(held, 30min));
  ASSERT_FALSE(error) << error.Message();
  // The answer holds positions in held, not message ids. Position 1 falls in the first statement
  // and count - 1, which is kRenewChunk + 2, in the second, so positions must keep counting across
  // statements.
  EXPECT_EQ(lost, (std::vector<std::size_t>{1, count - 1}));
  std::tie(lost, error) = Get(queue->RenewAll(held, 30min));
  EXPECT_EQ(lost, (std::vector<std::size_t>{1, count - 1})) << "renewed twice within a millisecond, still held";
  // The first leases ran for 10 minutes and the renewal sets 30, so an end more than 20 minutes
  // away can only come from the renewal. The row given to other#1 and the finished one account for
  // the 2 taken off.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_queue WHERE lease_owner LIKE 'w#%' "
                   "AND lease_until > UTC_TIMESTAMP(3) + INTERVAL 20 MINUTE"),
            std::to_string(count - 2))
      << "every lease still held outlives its first length";
}

TEST_F(Queue, ARetriedMessageWaitsItsDelayAndHoldsBackItsChat) {
  Store("1@s", "A");
  Store("1@s", "B");
  Store("2@s", "C");
  QueuedWork a = Take("w1");
  ASSERT_FALSE(Done(queue->Retry(a.id, "w1", 60s)));
  // TIMESTAMPDIFF drops the fraction, so a delay of 60 s reads as 59 almost at once; the lower
  // bound of 55 leaves room for a slow machine.
  EXPECT_EQ(Scalar("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(3), ready_at) BETWEEN 55 AND 60 "
                   "FROM message_queue WHERE message_id = 'A'"),
            "1");
  EXPECT_EQ(ClaimName("w1"), "2@s C") << "B waits behind A";
  EXPECT_EQ(ClaimName("w2"), "none");

  // The delay passes (moved here rather than waited for): run again.
  dbs->ExecContacts("UPDATE message_queue SET ready_at = UTC_TIMESTAMP(3) WHERE message_id = 'A'");
  a = Take("w2", 30s);
  EXPECT_EQ(a.key, "A");
  // attempts counts the runs that have ended, not the one in progress: 0 on the first claim, 1
  // after one Retry, 2 after the second. Fail counts its run too, which gives the "failed 3" at
  // the end.
  EXPECT_EQ(a.attempts, 1);
  ASSERT_FALSE(Done(queue->Retry(a.id, "w2", 300ms)));
  EXPECT_EQ(ClaimName("w2"), "none");
  std::this_thread::sleep_for(500ms);
  a = Take("w2");
  EXPECT_EQ(a.attempts, 2);
  ASSERT_FALSE(Done(queue->Fail(a.id, "w2")));
  EXPECT_EQ(ClaimName("w2"), "1@s B") << "a failed message no longer holds its chat";
  EXPECT_EQ(Scalar("SELECT CONCAT(state, ' ', attempts) FROM message_queue WHERE message_id = 'A'"), "failed 3");
}

TEST_F(Queue, AReleasedMessageIsClaimableAtOnce) {
  Store("1@s", "A");
  const QueuedWork held = Take("w1");
  ASSERT_FALSE(Done(queue->Release(held.id, "w1")));
  const QueuedWork again = Take("w2");
  EXPECT_EQ(again.id, held.id);
  // Release gives up the lease as Retry does, but sets no delay and leaves the count alone, so the
  // next run is still the message's first.
  EXPECT_EQ(again.attempts, 0) << "handing back is not an attempt";
}

TEST_F(Queue, HousekeepingRemovesOnlyFinishedRowsOlderThanTheWindow) {
  for (const char* id : {"old-done", "old-failed", "new-done", "old-queued"}) Store("1@s", id);
  for (int i = 0; i < 3; ++i) {
    // All four messages are in one chat, so they are taken strictly in the order stored: old-done,
    // old-failed, new-done. old-queued is never claimed.
    const QueuedWork m = Take("w");
    ASSERT_FALSE(Done(m.key == "old-failed" ? queue->Fail(m.id, "w") : queue->Finish(m.id, "w")));
  }
  dbs->ExecContacts(
      "UPDATE message_queue SET finished_at = UTC_TIMESTAMP(3) - INTERVAL 2 HOUR, "
      "received_at = UTC_TIMESTAMP(3) - INTERVAL 2 HOUR WHERE message_id LIKE 'old-%'");
  dbs->ExecContacts("UPDATE deliveries SET received_at = UTC_TIMESTAMP() - INTERVAL 2 HOUR WHERE message_id LIKE 'old-%'");
  auto [removed, error] = Get(queue->RemoveOlderThan(1h));
  ASSERT_FALSE(error) << error.Message();
  // These are old-done and old-failed. The update above matches old-queued as well and gives it an
  // old finished_at, so its survival shows that removal does not go by that time alone.
  EXPECT_EQ(removed, 2);
  // The deliveries rows are the housekeeper's, on the same window.
  const delivery::DeliveriesTable deliveries(*db);
  ASSERT_FALSE(Get(deliveries.RemoveOlderThan(1h)).second);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(message_id ORDER BY id) FROM message_queue"), "new-done,old-queued")
      << "a message still waiting is never removed";
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(message_id ORDER BY id) FROM deliveries"), "new-done");
  // The deliveries row of old-queued has just been removed for its age, so only the unique key on
  // chat and message ID in the queue can recognise this repeat.
  EXPECT_EQ(Store("1@s", "old-queued"), Enqueued::kRepeat) << "its own row still knows it";
}

TEST_F(Queue, DepthCountsTheReadyMessagesAndTheOldestOnesAge) {
  auto depth = [&] {
    auto [d, error] = Get(queue->Depth());
    EXPECT_FALSE(error) << error.Message();
    return d;
  };
  EXPECT_EQ(depth().ready, 0);
  EXPECT_EQ(depth().oldest, 0ms);
  Store("1@s", "A");
  Store("1@s", "B");
  Store("2@s", "C");
  dbs->ExecContacts("UPDATE message_queue SET received_at = UTC_TIMESTAMP(3) - INTERVAL 90 SECOND WHERE message_id = 'A'");
  // B is counted although it cannot be claimed while A is ahead of it: ready means unleased and
  // past its ready_at, whatever the state of the chat.
  EXPECT_EQ(depth().ready, 3);
  EXPECT_GE(depth().oldest, 90s);
  EXPECT_LT(depth().oldest, 120s);
  const QueuedWork a = Take("w");
  EXPECT_EQ(depth().ready, 2) << "a leased message is not waiting";
  // With A leased, the oldest is B, stored moments ago; the age falls back from over 90 s to
  // almost nothing.
  EXPECT_LT(depth().oldest, 60s);
  ASSERT_FALSE(Done(queue->Retry(a.id, "w", 60s)));
  EXPECT_EQ(depth().ready, 2) << "nor is one waiting out its retry delay";
}

TEST(QueueDatabase, AnEnqueueTheDatabaseCannotTakeIsAnError) {
  // This test stops and freezes the server, which would break other tests on the shared one, so it
  // starts its own.
  auto server = support::MariaDb::StartPrivate();
  const auto dbs = server->NewDatabases();
  // The short timeouts bound how long a call can wait on a server that has stopped answering; the
  // paused step below relies on them to get an error back.
  const Database handle(DB::Open(dbs->ContactsDsn("timeout=2s&readTimeout=2s&writeTimeout=2s")).first);
  const QueueStore queue(handle);
  ASSERT_FALSE(Done(queue.Create()));
  ASSERT_FALSE(Get(queue.Enqueue(Message("1@s", "A"))).second);

  server->Stop();
  auto [down_result, down] = Get(queue.Enqueue(Message("1@s", "B")));
  EXPECT_EQ(down.Kind(), platform::mysql::Errc::kFailed) << down.Message();
  server->Start();
  server->Pause();
  auto [frozen_result, frozen] = Get(queue.Enqueue(Message("1@s", "B")));
  EXPECT_EQ(frozen.Kind(), platform::mysql::Errc::kFailed) << frozen.Message();
  server->Resume();

  auto [result, error] = Get(queue.Enqueue(Message("1@s", "B")));
  EXPECT_FALSE(error) << error.Message();
  // All three tries use the same chat and ID. A deliveries or queue row left by either failed one
  // would make this call a repeat.
  EXPECT_EQ(result, Enqueued::kStored) << "nothing of the failed attempts was kept";
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM message_queue").at(0).at(0), "2");
}

}  // namespace

namespace {

// A queue made before its items had kinds (the table as the first queued
// delivery created it), with a message waiting: the start gives it its kind
// column, and the message runs as a chat message.
TEST_F(Queue, ATableFromBeforeKindsGetsItsKindAtStart) {
  // SetUp has already created the table in its present form, so it is dropped to make room for the
  // older one.
  dbs->ExecContacts("DROP TABLE message_queue");
  dbs->ExecContacts(
      "CREATE TABLE message_queue (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, chat VARBINARY(255) NOT NULL, "
      "message_id VARBINARY(255) NOT NULL, event MEDIUMBLOB NOT NULL, "
      "state ENUM('queued', 'done', 'failed') NOT NULL DEFAULT 'queued', attempts INT UNSIGNED NOT NULL DEFAULT 0, "
      "received_at DATETIME(3) NOT NULL, ready_at DATETIME(3) NOT NULL, lease_owner VARBINARY(64) NULL, "
      "lease_until DATETIME(3) NULL, finished_at DATETIME(3) NULL, PRIMARY KEY (id), "
      "UNIQUE KEY message (chat, message_id), KEY pending (state, id), KEY chat_order (chat, state, id), "
      "KEY finished_at (finished_at)) ENGINE=InnoDB");
  dbs->ExecContacts(
      "INSERT INTO message_queue (chat, message_id, event, received_at, ready_at) "
      "VALUES ('1@s', 'old', '{}', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  // The service's account needs ALTER for this once; a session sees a new
  // grant when it begins, so the service is started again.
  dbs->ExecContacts("GRANT ALTER ON `" + dbs->Contacts() + "`.* TO 'velomar_book'@'%', 'velomar_book'@'localhost'");
  // The store goes before the handle it was built on. The new handle then opens new sessions,
  // which have the grant.
  queue.reset();
  db = std::make_unique<Database>(DB::Open(dbs->ContactsDsn()).first);
  queue = std::make_unique<QueueStore>(*db);
  // Create meets an existing table here and must add what it lacks while keeping its rows, so that
  // the waiting message can still be claimed below.
  const platform::Error created = Done(queue->Create());
  ASSERT_FALSE(created) << created.Message();
  const QueuedWork old = Take("w");
  EXPECT_EQ(old.key, "old");
  EXPECT_EQ(old.kind, "message");
  EXPECT_EQ(Store("1@s", "new"), Enqueued::kStored);
}

}  // namespace
