// Views of one store on several threads over a real database: writers commit index and item
// cells under shared posting prefixes (some already expired, some deleting what the thread
// wrote before), readers scan those prefixes through the shared posting cache, and a third
// kind of thread flushes and major-compacts both keyspaces with the expiry filter, as the
// store's compaction thread does, while the database's own workers run too. After each of
// its commits a writer's fresh view must show exactly what it committed; no view may ever show
// an expired cell. Runs under ThreadSanitizer in the test command; bounded by a fixed number
// of rounds.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <map>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_view_stress_test {

using memory::testing::bytes;
using memory::testing::RecordingSink;
using memory::testing::text;
using testing::index_key;
using testing::TestStore;

constexpr int kWriters = 3;
constexpr int kRounds = 120;
constexpr uint64_t kIdsPerThread = 1u << 20;
// Ids at or above this mark cells written already expired.
constexpr uint64_t kExpiredIds = uint64_t(1) << 40;

const std::array<std::string, 3> kPrefixes{std::string("8i\x00\x00\x00\x01", 6), std::string("8i\x00\x00\x00\x02", 6),
                                           std::string("8I\x00\x00\x00\x03", 6)};

std::vector<uint64_t> ids_under(const SubstrateView& view, const std::string& prefix) {
  RecordingSink sink(false);
  const Status status = view.scan_prefix(KeyPrefix(bytes(prefix)), sink);
  EXPECT_TRUE(status.ok()) << status.error().to_string();
  std::vector<uint64_t> ids;
  for (const ScanEntry& e : sink.entries) ids.push_back(base::load_be64(e.key.data() + 6));
  return ids;
}

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(TavekViewStress, WritersReadersAndCompactionsOnSeveralThreadsNeverShowAStaleOrExpiredCell) {
  TestStore store(/*workers=*/2);
  std::atomic<int> writing{kWriters};

  auto writer_loop = [&](int t) {
    const uint64_t base_id = uint64_t(t) * kIdsPerThread;
    for (int round = 0; round < kRounds; ++round) {
      const std::string& prefix = kPrefixes[size_t(round) % kPrefixes.size()];
      const uint64_t id = base_id + uint64_t(round);
      const std::string item = "8m" + std::to_string(t) + "-" + std::to_string(round);
      {
        auto view = store.writer();
        ASSERT_TRUE(view->set(bytes(index_key(prefix, id)), {}, 0).ok());
        ASSERT_TRUE(view->set(bytes(index_key(prefix, kExpiredIds + id)), {}, 1).ok());
        ASSERT_TRUE(view->set(bytes(item), bytes("v"), 0).ok());
        // What this thread wrote under the same prefix three rounds ago goes.
        if (round >= 3) {
          ASSERT_TRUE(view->del(ExactKey(bytes(index_key(prefix, id - 3)))).ok());
        }
        ASSERT_TRUE(view->commit().ok());
      }
      auto reader = store.reader();
      const std::vector<uint64_t> ids = ids_under(*reader, prefix);
      EXPECT_TRUE(contains(ids, id)) << "thread " << t << " round " << round;
      if (round >= 3) {
        EXPECT_FALSE(contains(ids, id - 3)) << "thread " << t << " round " << round;
      }
      for (uint64_t seen : ids) EXPECT_LT(seen, kExpiredIds);
      auto got = reader->get(bytes(item));
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got->has_value());
    }
    writing.fetch_sub(1);
  };

  auto reader_loop = [&] {
    while (writing.load() > 0) {
      auto reader = store.reader();
      for (const std::string& prefix : kPrefixes)
        for (uint64_t seen : ids_under(*reader, prefix)) EXPECT_LT(seen, kExpiredIds);
    }
  };

  auto compaction_loop = [&] {
    while (writing.load() > 0) {
      for (const auto* keyspace : {&store.items, &store.index_cells}) {
        TestStore::flush(*keyspace);
        const auto compacted = (*keyspace)->major_compact();
        EXPECT_TRUE(compacted.ok()) << compacted.error().to_string();
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) threads.emplace_back(writer_loop, t);
  threads.emplace_back(reader_loop);
  threads.emplace_back(compaction_loop);
  for (std::thread& th : threads) th.join();

  // Each thread's last cell under each prefix is left.
  auto reader = store.reader();
  size_t total = 0;
  for (const std::string& prefix : kPrefixes) total += ids_under(*reader, prefix).size();
  EXPECT_EQ(total, size_t(kWriters) * 3);
}

// Writers on several threads, all writing twins of one 10-byte key (the default domain, pods
// below 2^32). Every round each thread stages, against the same committed store, the write of a
// new address of its own and the deletion of the one it wrote two rounds before, then all
// commit at once: whenever a round begins with the 10-byte cell free, every view stages into it,
// and the deletion of its holder meets the others' writes. After each round a thread reads back
// its two live addresses. A reader meanwhile, through a mutable view that staged a twin of its
// own, queries the domain, where no scan shows an address twice and its own twin shows as
// staged, and reads the addresses of the round before, which live throughout a round's commits
// while the cells beside them change hands; it commits its twin at the end. Then every live
// address is in exactly one cell.
TEST(TavekViewStress, WritersOfTwinsOnSeveralThreadsKeepEveryAddressInOneCell) {
  constexpr int kThreads = 4;
  constexpr int kTwinRounds = 60;
  TestStore store(/*workers=*/2);
  const hv::Domain domain = hv::Domain::from_id(0);
  auto pod_of = [](int t, int round) { return uint64_t(1 + t + kThreads * round); };
  auto note_of = [](int t, int round) { return std::to_string(t) + "/" + std::to_string(round); };
  std::atomic<int> writing{kThreads};
  std::atomic<int> round_now{0};  // set by thread 0 before it stages the round: no commit of it before
  std::barrier rounds(kThreads);

  auto writer_loop = [&](int t) {
    for (int round = 0; round < kTwinRounds; ++round) {
      if (t == 0) round_now.store(round);
      // No ASSERT between the barriers: a thread that left early would hold the others.
      auto view = store.writer();
      if (round >= 2) {
        EXPECT_TRUE(delete_item(*view, 0, pod_of(t, round - 2)).ok());
      }
      const Chunk written{hv::Sparkle::from_domain_pod(hv::Model::MODEL_64K_8BIT, domain, hv::Pod::from_seed(pod_of(t, round))),
                          note_of(t, round)};
      EXPECT_TRUE(write_chunk(*view, written).ok());
      rounds.arrive_and_wait();  // every view staged against the same store
      const Status committed = view->commit();
      EXPECT_TRUE(committed.ok()) << committed.error().to_string();
      rounds.arrive_and_wait();
      auto reader = store.reader();
      for (int back = 0; back < 3 && back <= round; ++back) {
        Result<Chunk> got = read_chunk_at(*reader, 0, pod_of(t, round - back));
        if (back == 2) {
          EXPECT_FALSE(got.ok()) << note_of(t, round - back);
        } else {
          EXPECT_TRUE(got.ok() && got->note == note_of(t, round - back)) << note_of(t, round - back);
        }
      }
    }
    writing.fetch_sub(1);
  };

  const uint64_t reader_pod = pod_of(0, kTwinRounds);  // no writer's
  auto reader_loop = [&] {
    auto reader = store.writer();
    EXPECT_TRUE(write_chunk(*reader, Chunk{hv::Sparkle::from_domain_pod(hv::Model::MODEL_64K_8BIT, domain,
                                                                        hv::Pod::from_seed(reader_pod)),
                                           "reader"})
                    .ok());
    while (writing.load() > 0) {
      std::set<uint64_t> seen;
      const Status s = ByItemKey(domain, std::nullopt).select(*reader, [&](const Chunk& c, const auto&) -> Status {
        EXPECT_TRUE(seen.insert(c.pod_seed()).second) << c.note;
        return {};
      });
      EXPECT_TRUE(s.ok());
      EXPECT_TRUE(seen.contains(reader_pod));
      Result<Chunk> own = read_chunk_at(*reader, 0, reader_pod);
      EXPECT_TRUE(own.ok() && own->note == "reader");
      const int round = round_now.load();
      if (round == 0) continue;
      std::vector<bool> found;
      for (int t = 0; t < kThreads; ++t) found.push_back(item_exists(*reader, 0, pod_of(t, round - 1)));
      // Only while no commit of the round after can have deleted them.
      if (round_now.load() != round) continue;
      for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(found[size_t(t)]) << note_of(t, round - 1);
    }
    const Status committed = reader->commit();
    EXPECT_TRUE(committed.ok()) << committed.error().to_string();
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer_loop, t);
  threads.emplace_back(reader_loop);
  for (std::thread& th : threads) th.join();

  auto reader = store.reader();
  RecordingSink cells;
  ASSERT_TRUE(reader->scan_prefix(KeyPrefix(ItemMemoryKey::prefix(hv::Model::MODEL_64K_8BIT)), cells).ok());
  std::map<uint64_t, int> cells_of;
  for (const ScanEntry& e : cells.entries) ++cells_of[decode_stored_address(e.value)->pod_seed];
  std::map<uint64_t, int> live;
  for (int t = 0; t < kThreads; ++t)
    for (int round = kTwinRounds - 2; round < kTwinRounds; ++round) live[pod_of(t, round)] = 1;
  live[reader_pod] = 1;
  EXPECT_EQ(cells_of, live);
}

// Writers on several threads, each staging in one view, every round: the write of a new twin of
// the default domain (whose 10-byte key all threads share, so that commits overlapped by others
// place it again), the deletion of its twin of the round before, and a raw set of the full key of
// a twin of its own under that shared key, which places nothing of the others' as staged; and,
// under a 10-byte key of its own, a raw set of that 10-byte cell to a chunk and an item written
// beside it. All commit at once. What a thread's view read of its own key, item by item and cell
// by cell, is what a fresh reader reads after its commit; at the end each thread's last twin and
// its raw twin live in one cell each, and no other twin lives.
TEST(TavekViewStress, RawWritesUnderTheirOwnKeyCommitAsReadBesideTwinsOthersPlace) {
  constexpr int kThreads = 4;
  constexpr int kRawRounds = 30;
  const hv::Model m = hv::Model::MODEL_64K_8BIT;
  TestStore store(/*workers=*/2);
  auto chunk_of = [&](uint64_t domain_id, uint64_t pod, std::string note) {
    return Chunk{hv::Sparkle::from_domain_pod(m, hv::Domain::from_id(domain_id), hv::Pod::from_seed(pod)),
                 std::move(note)};
  };
  auto twin_of = [](int t, int round) { return uint64_t(1 + t + kThreads * round); };
  // What `v` reads under thread t's own 10-byte key: the items of round `round`, and every cell.
  auto own_reads = [&](const SubstrateView& v, int t, int round) {
    const uint64_t own = uint64_t(t + 1) << 32;
    std::string out;
    for (uint64_t pod : {uint64_t(round + 1), uint64_t(1000 + round)}) {
      Result<Chunk> c = read_chunk_at(v, own, pod);
      out += (c.ok() ? c->note : "-") + " ";
    }
    RecordingSink cells;
    EXPECT_TRUE(v.scan_prefix(KeyPrefix(ItemMemoryKey{m, own, 1}.to_vec()), cells).ok());
    for (const ScanEntry& e : cells.entries) out += base::to_hex(e.key) + "=" + text(e.value).substr(0, 40) + " ";
    return out;
  };
  std::barrier rounds(kThreads);
  auto writer_loop = [&](int t) {
    const uint64_t own = uint64_t(t + 1) << 32;
    const base::Bytes own_shared = ItemMemoryKey{m, own, 1}.to_vec();
    for (int round = 0; round < kRawRounds; ++round) {
      // No ASSERT between the barriers: a thread that left early would hold the others.
      auto view = store.writer();
      EXPECT_TRUE(write_chunk(*view, chunk_of(0, twin_of(t, round), "twin")).ok());
      if (round >= 1) {
        EXPECT_TRUE(delete_item(*view, 0, twin_of(t, round - 1)).ok());
      }
      const uint64_t raw_twin = 10000 + t;
      EXPECT_TRUE(view->set(ItemMemoryKey{m, 0, raw_twin}.full_vec(),
                            chunk_of(0, raw_twin, "raw twin").to_proto().encode_to_vec(), 0)
                      .ok());
      const Chunk raw = chunk_of(own, 1000 + round, "raw " + std::to_string(round));
      EXPECT_TRUE(view->set(own_shared, raw.to_proto().encode_to_vec(), 0).ok());
      EXPECT_TRUE(write_chunk(*view, chunk_of(own, round + 1, "item " + std::to_string(round))).ok());
      const std::string read = own_reads(*view, t, round);
      rounds.arrive_and_wait();  // every view staged against the same store
      const Status committed = view->commit();
      EXPECT_TRUE(committed.ok()) << committed.error().to_string();
      EXPECT_EQ(own_reads(*store.reader(), t, round), read) << t << " " << round;
      rounds.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer_loop, t);
  for (std::thread& th : threads) th.join();

  auto reader = store.reader();
  RecordingSink cells;
  ASSERT_TRUE(reader->scan_prefix(KeyPrefix(ItemMemoryKey{m, 0, 1}.to_vec()), cells).ok());
  std::map<uint64_t, int> cells_of;
  for (const ScanEntry& e : cells.entries) ++cells_of[decode_stored_address(e.value)->pod_seed];
  std::map<uint64_t, int> live;
  for (int t = 0; t < kThreads; ++t) {
    live[twin_of(t, kRawRounds - 1)] = 1;
    live[10000 + t] = 1;
  }
  EXPECT_EQ(cells_of, live);
}

}  // namespace memory_tavek_view_stress_test
}  // namespace quorvane::memory::tavek
