// The store's record of where its commits wrote: exact for each 10-byte key until it holds more
// keys than it keeps one by one, then folded into buckets, where a key answers the largest number
// of its bucket (never less than its own).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/store_commits.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_store_commits_test {

const hv::Model M1 = hv::Model::MODEL_64K_8BIT;

// The 10-byte item key of the short addresses of domain `high` << 32, and a full key under it.
base::Bytes shared_of(uint64_t high) { return ItemMemoryKey{M1, high << 32, 1}.to_vec(); }
base::Bytes full_of(uint64_t high, uint64_t pod) { return ItemMemoryKey{M1, high << 32, pod}.full_vec(); }

// Two keys of one bucket, and one of another bucket.
struct Keys {
  uint64_t a = 1, same_bucket = 0, other_bucket = 0;
};
Keys keys() {
  Keys k;
  const size_t bucket = StoreCommits::bucket(shared_of(k.a));
  for (uint64_t high = 2; k.same_bucket == 0 || k.other_bucket == 0; ++high) {
    uint64_t& slot = StoreCommits::bucket(shared_of(high)) == bucket ? k.same_bucket : k.other_bucket;
    if (slot == 0) slot = high;
  }
  return k;
}

TEST(StoreCommits, EachTenByteKeyAnswersItsOwnLastCommitUntilTheKeysAreFolded) {
  const Keys k = keys();
  StoreCommits commits(/*exact_groups=*/2);
  const std::lock_guard hold(commits.mu);
  commits.note_write(full_of(k.a, 7), 1);  // an 18-byte key with a zero low half counts
  commits.note_write(ItemMemoryKey{M1, (uint64_t(5) << 32) | 3, 9}.to_vec(), 2);  // both low halves set: not
  commits.note_write(base::Bytes(14, 'i'), 2);  // neither does an index key
  commits.note_write(shared_of(k.same_bucket), 3);
  EXPECT_EQ(commits.last_write_under(shared_of(k.a)), 1u);
  EXPECT_EQ(commits.last_write_under(full_of(k.a, 2)), 1u);  // a twin's key reads its 10-byte key's
  EXPECT_EQ(commits.last_write_under(shared_of(k.same_bucket)), 3u);
  EXPECT_EQ(commits.last_write_under(shared_of(k.other_bucket)), 0u);
  EXPECT_EQ(commits.last_write_under(ItemMemoryKey{M1, uint64_t(5) << 32, 9}.to_vec()), 0u);

  // A third key folds the three into their buckets: a key answers its bucket's largest number.
  commits.note_write(shared_of(k.other_bucket), 4);
  EXPECT_EQ(commits.last_write_under(shared_of(k.a)), 3u);
  EXPECT_EQ(commits.last_write_under(shared_of(k.same_bucket)), 3u);
  EXPECT_EQ(commits.last_write_under(shared_of(k.other_bucket)), 4u);
  // Written again after the fold, a key answers its own number above its bucket's.
  commits.note_write(shared_of(k.a), 5);
  EXPECT_EQ(commits.last_write_under(shared_of(k.a)), 5u);
  EXPECT_EQ(commits.last_write_under(shared_of(k.same_bucket)), 3u);
}

}  // namespace memory_tavek_store_commits_test
}  // namespace quorvane::memory::tavek
