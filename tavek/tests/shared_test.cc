#include "tavek/shared.h"

#include <gtest/gtest.h>

#include "fake_keyspace.h"
#include "tavek/poison_flag.h"

namespace tavek {
namespace {

TEST(WriteBufferSize, AddsAndSubtractsWithoutGoingBelowZero) {
  WriteBufferSize size;
  WriteBufferSize copy = size;  // one counter
  EXPECT_EQ(size.allocate(100), 100u);
  EXPECT_EQ(copy.allocate(20), 120u);
  EXPECT_EQ(size.free(50), 70u);
  EXPECT_EQ(copy.free(500), 0u);
  EXPECT_EQ(size.get(), 0u);
  EXPECT_EQ(size.free(1), 0u);
}

TEST(PoisonFlag, OneWayAndShared) {
  PoisonFlag flag;
  PoisonFlag copy = flag;
  EXPECT_FALSE(flag.is_flag_set());
  copy.set_flag();
  EXPECT_TRUE(flag.is_flag_set());
  PoisonFlag other;
  EXPECT_FALSE(other.is_flag_set());
}

TEST(DatabaseShared, FreshStateSharesTheCounters) {
  tree::SequenceNumberCounter seqno(0), visible(0);
  auto map = std::make_shared<tree::PoisonRwLock<KeyspaceMap>>();
  DatabaseShared shared(DatabaseConfig("/db"), map, seqno, visible);
  EXPECT_EQ(shared.config.path, std::filesystem::path("/db"));
  EXPECT_EQ(shared.keyspaces, map);
  EXPECT_EQ(shared.write_buffer_size.get(), 0u);
  EXPECT_EQ(shared.seqno.next(), 0u);
  EXPECT_EQ(seqno.get(), 1u);
  // The tracker reads the database's visible counter.
  visible.set(10);
  EXPECT_EQ(shared.snapshot_tracker->open().seqno(), 10u);
  // The flush-task channel holds 1,000 tasks.
  auto ks = testing::fake_keyspace("items");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(shared.flush_task_sender.try_send(ks), TrySend::Sent);
  EXPECT_EQ(shared.flush_task_sender.try_send(ks), TrySend::Full);
  EXPECT_EQ(shared.flush_task_receiver.try_recv(), std::optional<FlushTask>(ks));
}

}  // namespace
}  // namespace tavek
