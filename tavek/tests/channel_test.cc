#include "tavek/channel.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tavek/testing/fake_keyspace.h"
#include "tavek/worker_message.h"

namespace tavek {
namespace channel_test {

TEST(Channel, MessagesArriveOnceInOrder) {
  auto [tx, rx] = bounded_channel<int>(4);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.len(), 2u);
  EXPECT_EQ(rx.recv(), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // empty: no wait
}

TEST(Channel, TrySendOnAFullChannelDropsTheMessage) {
  auto [tx, rx] = bounded_channel<int>(kWorkerChannelCapacity);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  EXPECT_EQ(tx.try_send(1000), TrySend::Full);
  EXPECT_EQ(rx.len(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_recv(), std::optional<int>(i));
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // the dropped message never arrives
}

TEST(Channel, WaitingSendBlocksUntilAReceiverTakesOne) {
  auto [tx, rx] = bounded_channel<int>(kWorkerChannelCapacity);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  std::atomic<bool> done{false};
  std::thread sender([&, tx = tx] () mutable {
    EXPECT_TRUE(tx.send(1000));
    done = true;
  });
  // The send cannot finish while the channel is full, however long it is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_EQ(rx.recv(), std::optional<int>(0));
  sender.join();
  EXPECT_TRUE(done);
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(rx.try_recv(), std::optional<int>(i));
}

TEST(Channel, ClosedEnds) {
  {
    // The last sender gone: what is queued is still received, then the end.
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(7));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), std::optional<int>(7));
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    // The last receiver gone: every send drops its message at once.
    auto [tx, rx] = bounded_channel<int>(2);
    Receiver<int> copy = rx;
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);  // one receiver is left
    { auto gone = std::move(copy); }
    EXPECT_EQ(tx.try_send(2), TrySend::Closed);
    EXPECT_FALSE(tx.send(3));
  }
  {
    // The last receiver gone: what is queued is released, also a message holding a sender of
    // the channel itself, which would otherwise keep itself alive.
    struct Holder {
      std::optional<Sender<std::shared_ptr<Holder>>> sender;
    };
    auto [tx, rx] = bounded_channel<std::shared_ptr<Holder>>(2);
    auto holder = std::make_shared<Holder>();
    holder->sender = tx;
    const std::weak_ptr<Holder> watch = holder;
    ASSERT_TRUE(tx.send(holder));
    holder.reset();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(watch.expired());  // queued for the receiver
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
  }
  {
    // A sender waiting for room wakes and fails when the last receiver goes.
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<int> result{-1};
    std::thread sender([&, tx = tx]() mutable { result = tx.send(2) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { auto gone = std::move(rx); }
    sender.join();
    EXPECT_EQ(result, 0);
  }
  {
    // A receiver waiting on an empty channel wakes with the end when the last sender goes.
    auto [tx, rx] = bounded_channel<int>(1);
    std::thread receiver([&, rx = rx]() mutable { EXPECT_EQ(rx.recv(), std::nullopt); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { auto gone = std::move(tx); }
    receiver.join();
  }
}

TEST(WorkerMessage, PrintedForms) {
  auto items = testing::fake_keyspace("items");
  struct Case {
    WorkerMessage message;
    const char* text;
  };
  const Case cases[] = {
      {WorkerMessage::Flush{}, "WorkerMessage:Flush"},
      {WorkerMessage::Close{}, "WorkerMessage:Close"},
      {WorkerMessage::Compact{items}, "WorkerMessage:Compact(items)"},
      {WorkerMessage::Rotate{items, 3}, "WorkerMessage:Rotate(items, 3)"},
      {WorkerMessage::Rotate{testing::fake_keyspace("index"), 18446744073709551615u},
       "WorkerMessage:Rotate(index, 18446744073709551615)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.to_string(), c.text);
}

TEST(WorkerMessage, TheChannelCarriesKeyspaceHandles) {
  auto items = testing::fake_keyspace("items");
  {
    auto [tx, rx] = bounded_channel<WorkerMessage>(kWorkerChannelCapacity);
    ASSERT_EQ(tx.try_send(WorkerMessage::Rotate{items, 3}), TrySend::Sent);
    EXPECT_EQ(items.use_count(), 2);  // the queued message holds the keyspace
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_NE(got->get<WorkerMessage::Rotate>(), nullptr);
    EXPECT_EQ(got->get<WorkerMessage::Rotate>()->memtable_id, 3u);
    ASSERT_EQ(tx.try_send(WorkerMessage::Compact{items}), TrySend::Sent);
  }
  // Released with the channel, queued messages included.
  EXPECT_EQ(items.use_count(), 1);
}

}  // namespace channel_test
}  // namespace tavek
