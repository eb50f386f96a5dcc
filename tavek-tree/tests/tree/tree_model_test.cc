// Randomized model test: writes, deletions, rotations, flushes at random GC watermarks, clears
// and reopens of a tree, with snapshots held across them, against a reference of every write
// with its sequence number. After every step, point reads at the newest sequence number and at
// every held snapshot must agree with the reference.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/tree.h"
#include "tree_fixture.h"

namespace tavek::tree {
namespace {

using testing::flush;
using testing::sealed_ids;
using testing::TreeEnv;

// Every write the tree was given, and what survives a reopen.
class Reference {
 public:
  void write(const std::string& key, uint64_t seqno, ValueType type, std::string value, uint64_t memtable_id) {
    writes_[key].push_back({seqno, type, std::move(value), memtable_id});
  }
  void flushed(const std::vector<uint64_t>& memtable_ids) {
    for (auto& [key, ws] : writes_)
      for (Write& w : ws)
        if (std::find(memtable_ids.begin(), memtable_ids.end(), w.memtable_id) != memtable_ids.end())
          w.persisted = true;
  }
  // Everything written before `seqno` is gone for reads after it.
  void cleared(uint64_t seqno) {
    for (auto& [key, ws] : writes_)
      for (Write& w : ws)
        if (!w.cleared_at) w.cleared_at = seqno;
  }
  // What memtables held, and what a clear removed, is lost.
  void reopened() {
    for (auto& [key, ws] : writes_) std::erase_if(ws, [](const Write& w) { return !w.persisted || w.cleared_at; });
  }

  // The value a read at `seqno` must give.
  std::optional<std::string> read(const std::string& key, uint64_t seqno) const {
    auto it = writes_.find(key);
    if (it == writes_.end()) return std::nullopt;
    const Write* newest = nullptr;
    for (const Write& w : it->second) {
      if (w.seqno >= seqno || (w.cleared_at && *w.cleared_at < seqno)) continue;
      if (!newest || w.seqno > newest->seqno) newest = &w;
    }
    if (!newest || is_tombstone(newest->type)) return std::nullopt;
    return newest->value;
  }

  // Whether the key's writes that still count are one Value and nothing else. A weak tombstone
  // deletes one value: only over such a key does it mean the same as a tombstone whatever
  // the flushes make of the two.
  bool holds_single_value(const std::string& key) const {
    auto it = writes_.find(key);
    if (it == writes_.end()) return false;
    size_t live = 0;
    bool value = false;
    for (const Write& w : it->second)
      if (!w.cleared_at) {
        ++live;
        value = w.type == ValueType::Value;
      }
    return live == 1 && value;
  }

 private:
  struct Write {
    uint64_t seqno;
    ValueType type;
    std::string value;
    uint64_t memtable_id;
    bool persisted = false;
    std::optional<uint64_t> cleared_at;
  };
  std::map<std::string, std::vector<Write>> writes_;
};

std::optional<std::string> read_tree(const Tree& tree, const std::string& key, uint64_t seqno) {
  auto v = tree.get(base::as_bytes(key), seqno);
  EXPECT_TRUE(v.ok()) << v.error().debug();
  if (!v.ok() || !*v) return std::nullopt;
  return std::string((*v)->chars());
}

void run_model(uint32_t seed, int steps) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::vector<std::string> keys;
  // Short keys and values live inside a Slice, long ones in shared buffers: both kinds.
  for (int i = 0; i < 24; ++i)
    keys.push_back(i % 5 == 0 ? fmt::format("key-{:02}-{}", i, std::string(30, 'x')) : fmt::format("k{}", i));
  auto value = [&](uint64_t seqno) {
    if (pick(4) == 0) return fmt::format("long value {} {}", seqno, std::string(pick(200), 'v'));
    return fmt::format("v{}", seqno);
  };

  TreeEnv env;
  std::optional<Tree> tree = env.open().value();
  Reference ref;
  std::multiset<uint64_t> snapshots;

  auto check = [&](const std::string& key) {
    EXPECT_EQ(read_tree(*tree, key, UINT64_MAX), ref.read(key, UINT64_MAX)) << key << " newest";
    for (uint64_t s : snapshots) EXPECT_EQ(read_tree(*tree, key, s), ref.read(key, s)) << key << " at " << s;
  };

  for (int step = 0; step < steps; ++step) {
    const size_t op = pick(100);
    const std::string& key = keys[pick(keys.size())];
    if (op < 40) {
      const uint64_t s = env.seqno.next();
      const std::string v = value(s);
      const uint64_t memtable = tree->active_memtable()->id();
      tree->insert(base::as_bytes(key), base::as_bytes(v), s);
      ref.write(key, s, ValueType::Value, v, memtable);
    } else if (op < 60) {
      const uint64_t s = env.seqno.next();
      const ValueType type =
          op < 50 || !ref.holds_single_value(key) ? ValueType::Tombstone : ValueType::WeakTombstone;
      const uint64_t memtable = tree->active_memtable()->id();
      if (type == ValueType::Tombstone)
        tree->remove(base::as_bytes(key), s);
      else
        tree->remove_weak(base::as_bytes(key), s);
      ref.write(key, s, type, "", memtable);
    } else if (op < 70) {
      tree->rotate_memtable();
    } else if (op < 78) {
      // A random watermark that never passes a held snapshot.
      const uint64_t limit = snapshots.empty() ? env.seqno.get() : *snapshots.begin();
      const uint64_t watermark = pick(3) == 0 ? 0 : pick(3) == 0 ? limit : rng() % (limit + 1);
      const std::vector<uint64_t> ids = sealed_ids(*tree);
      auto flushed = flush(*tree, watermark);
      ASSERT_TRUE(flushed.ok()) << flushed.error().debug();
      EXPECT_EQ(flushed->has_value(), !ids.empty());
      EXPECT_EQ(sealed_ids(*tree), std::vector<uint64_t>{});
      ref.flushed(ids);
    } else if (op < 86) {
      snapshots.insert(env.seqno.get());
    } else if (op < 93) {
      if (!snapshots.empty()) snapshots.erase(std::next(snapshots.begin(), long(pick(snapshots.size()))));
    } else if (op < 98) {
      tree.reset();
      tree = env.open().value();
      ref.reopened();
      // Snapshots belong to an open tree: the flushes' GC may have dropped what older ones saw.
      snapshots.clear();
    } else {
      const uint64_t clear_at = env.seqno.get();  // the seqno the clear draws
      ASSERT_TRUE(tree->clear().ok());
      ref.cleared(clear_at);
    }
    check(key);
    if (step % 50 == 0)
      for (const std::string& k : keys) check(k);
    if (::testing::Test::HasFailure()) return;
  }
  for (const std::string& k : keys) check(k);
}

TEST(TreeModel, RandomOperationsAgreeWithTheReference) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) run_model(seed, 1500);
}

}  // namespace
}  // namespace tavek::tree
