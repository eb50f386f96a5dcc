// Randomized model tests: writes, deletions, rotations, flushes at random GC watermarks, clears
// and reopens of a tree, with snapshots held across them, against a reference of every write
// with its sequence number. After every step, point reads, and range and prefix reads from the
// front, the back and both ends mixed, at the newest sequence number and at held snapshots must
// agree with the reference. The second test adds ingestions, leveled and major compactions with
// a compaction filter, and checks that no compaction changes what a held snapshot reads; it
// runs on a plain tree and on a blob tree, whose longer values live in blob files that the
// compactions relocate.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/any_ingestion.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_tree_model_test {

using testing::flush;
using testing::sealed_ids;
using testing::TreeEnv;

// Every write the tree was given, and what survives a reopen.
class Reference {
 public:
  void write(const std::string& key, uint64_t seqno, ValueType type, std::string value, uint64_t memtable_id) {
    writes_[key].push_back({seqno, type, std::move(value), memtable_id, false, std::nullopt});
  }
  // An ingested item: persisted at once, visible above the ingestion's seqno.
  void ingested(const std::string& key, uint64_t seqno, std::string value) {
    writes_[key].push_back({seqno, ValueType::Value, std::move(value), UINT64_MAX, true, std::nullopt});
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
    return read(it->second, seqno);
  }
  // "key=value" of every key a range read at `seqno` must give, in key order.
  template <typename Within>
  std::vector<std::string> range(Within within, uint64_t seqno) const {
    std::vector<std::string> out;
    for (const auto& [key, ws] : writes_)
      if (within(key))
        if (auto v = read(ws, seqno)) out.push_back(key + "=" + *v);
    return out;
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

  // Whether a read at `seqno` may give `got`: what read says, or, when that is a value a
  // compaction filter turns into a tombstone, nothing as well.
  bool allows(const std::string& key, uint64_t seqno, const std::optional<std::string>& got) const {
    const std::optional<std::string> expected = read(key, seqno);
    if (got == expected) return true;
    return !got && expected && is_doomed(*expected);
  }

  // Values that the model's compaction filter removes.
  static bool is_doomed(std::string_view value) { return value.starts_with("doomed"); }

 private:
  struct Write {
    uint64_t seqno;
    ValueType type;
    std::string value;
    uint64_t memtable_id;
    bool persisted = false;
    std::optional<uint64_t> cleared_at;
  };
  static std::optional<std::string> read(const std::vector<Write>& ws, uint64_t seqno) {
    const Write* newest = nullptr;
    for (const Write& w : ws) {
      if (w.seqno >= seqno || (w.cleared_at && *w.cleared_at < seqno)) continue;
      if (!newest || w.seqno > newest->seqno) newest = &w;
    }
    if (!newest || is_tombstone(newest->type)) return std::nullopt;
    return newest->value;
  }

  std::map<std::string, std::vector<Write>> writes_;  // byte order, as the tree's
};

// `tree` a Tree or an AnyTree.
template <typename T>
std::optional<std::string> read_tree(const T& tree, const std::string& key, uint64_t seqno) {
  auto v = tree.get(base::as_bytes(key), seqno);
  EXPECT_TRUE(v.ok()) << v.error().debug();
  if (!v.ok() || !*v) return std::nullopt;
  return std::string((*v)->chars());
}

// A user-key range of the test and its predicate over keys.
struct TestRange {
  std::string text;  // for failure messages
  read::KeyBounds bounds;
  std::function<bool(const std::string&)> within;
};

TestRange prefix_range(const std::string& prefix) {
  return {"prefix '" + prefix + "'", read::prefix_to_range(base::as_bytes(prefix)),
          [prefix](const std::string& k) { return k.starts_with(prefix); }};
}

// A range between two of `ends` (either may be open, included or excluded).
TestRange bounded_range(const std::string& lo, const std::string& hi, int lo_kind, int hi_kind) {
  TestRange r;
  r.text = fmt::format("{}{}, {}{}", "[( "[lo_kind], lo, hi, "]) "[hi_kind]);
  auto bound = [](const std::string& k, int kind) {
    if (kind == 0) return Bound<Slice>::included(Slice(k));
    if (kind == 1) return Bound<Slice>::excluded(Slice(k));
    return Bound<Slice>::unbounded();
  };
  r.bounds = {bound(lo, lo_kind), bound(hi, hi_kind)};
  r.within = [=](const std::string& k) {
    const bool above = lo_kind == 2 || (lo_kind == 0 ? k >= lo : k > lo);
    const bool below = hi_kind == 2 || (hi_kind == 0 ? k <= hi : k < hi);
    return above && below;
  };
  return r;
}

enum class Ends { Front, Back, Mixed };

// Steps `it` from the front, the back or a random end each time, until it reports the end (or
// an error), and checks it against `expected` (in key order) taken from the same ends; then
// both ends must stay at the end.
void check_walk(TreeIter it, const std::vector<std::string>& expected, Ends ends, std::mt19937& rng,
                const std::string& what) {
  std::deque<std::string> want(expected.begin(), expected.end());
  std::vector<std::string> got, wanted;
  for (;;) {
    const bool back = ends == Ends::Back || (ends == Ends::Mixed && rng() % 2 == 0);
    ItemStep step = back ? it.next_back() : it.next();
    if (!want.empty()) {
      wanted.push_back(back ? want.back() : want.front());
      back ? want.pop_back() : want.pop_front();
    }
    if (!step.ok()) {
      ADD_FAILURE() << what << ": " << step.error().debug();
      return;
    }
    if (!*step) break;
    got.push_back(std::string((*step)->user_key().chars()) + "=" + std::string((*step)->value.chars()));
  }
  EXPECT_EQ(got, wanted) << what;
  for (const ItemStep& after : {it.next(), it.next_back()}) EXPECT_TRUE(after.ok() && !*after) << what;
}

void run_model(uint32_t seed, int steps) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::vector<std::string> keys;
  // Short keys and values live inside a Slice, long ones in shared buffers: both kinds.
  for (int i = 0; i < 24; ++i)
    keys.push_back(i % 5 == 0 ? fmt::format("key-{:02}-{}", i, std::string(30, 'x')) : fmt::format("k{}", i));
  // Keys with 0xFF bytes, where prefix ranges need care.
  for (const char* k : {"\xff", "\xff\xff!", "k\xff", "k\xff\xff", "l"}) keys.push_back(k);
  const std::vector<std::string> prefixes = {"", "k", "k1", "key-", "key-1", "k\xff", "\xff", "\xff\xff", "m"};
  // Range ends: keys, and strings between them.
  std::vector<std::string> ends = keys;
  for (const char* e : {"a", "k", "k15", "key", "kz", "z"}) ends.push_back(e);
  auto random_range = [&] {
    if (pick(3) == 0) return prefix_range(prefixes[pick(prefixes.size())]);
    std::string lo = ends[pick(ends.size())], hi = ends[pick(ends.size())];
    if (hi < lo && pick(4) != 0) std::swap(lo, hi);
    return bounded_range(lo, hi, int(pick(3)), int(pick(3)));
  };
  std::mt19937 walk_rng(seed);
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
  // A range read of the newest state, and one at a snapshot as the store takes it (the
  // snapshot's SuperVersion and the snapshot as bound).
  auto check_range = [&](const TestRange& r, std::optional<uint64_t> at) {
    const Ends ends = Ends(pick(3));
    const std::string what = fmt::format("{} at {}", r.text, at ? std::to_string(*at) : "newest");
    if (!at) return check_walk(tree->create_range(r.bounds), ref.range(r.within, UINT64_MAX), ends, walk_rng, what);
    check_walk(TreeIter::create_range(tree->get_version_for_snapshot(*at), r.bounds, *at), ref.range(r.within, *at),
               ends, walk_rng, what);
  };
  auto check_ranges = [&] {
    check_range(random_range(), std::nullopt);
    if (!snapshots.empty()) check_range(random_range(), *std::next(snapshots.begin(), long(pick(snapshots.size()))));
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
    check_ranges();
    if (step % 50 == 0) {
      for (const std::string& k : keys) check(k);
      for (const std::string& p : prefixes) check_range(prefix_range(p), std::nullopt);
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (const std::string& k : keys) check(k);
  for (const std::string& p : prefixes)
    for (uint64_t at : snapshots) check_range(prefix_range(p), at);
}

TEST(TreeModel, RandomOperationsAgreeWithTheReference) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) run_model(seed, 1500);
}

// Turns every value that starts with "doomed" into a tombstone of the same key and seqno.
class DoomFilters final : public compaction::CompactionFilterFactory {
 public:
  std::string name() const override { return "doom"; }
  std::unique_ptr<compaction::CompactionFilter> make_filter(const compaction::CompactionFilterContext&) override {
    struct Filter final : compaction::CompactionFilter {
      TreeResult<compaction::Verdict> filter_item(const compaction::ItemAccessor& item,
                                                  const compaction::CompactionFilterContext&) override {
        const Slice value = QV_TRY(item.value());
        return Reference::is_doomed(value.chars()) ? compaction::Verdict::remove() : compaction::Verdict::keep();
      }
    };
    return std::make_unique<Filter>();
  }
};

// Writes (some of them doomed), deletions, weak deletions of keys written once, rotations,
// flushes, leveled and major compactions, clears and reopens. A snapshot records every key's
// read when it is taken (checked against the reference) and must read exactly that for as
// long as it is held. Snapshots live in memory only, so a reopen ends them: the versions a
// compaction collected below the watermark are gone for good.
// Every key and user value of the newest state, as a scan reads it (a blob tree resolving the
// items against the version the scan holds).
std::map<std::string, std::string> scan_tree(const AnyTree& tree) {
  std::map<std::string, std::string> out;
  TreeIter it = tree.tree().create_range(read::KeyBounds{});
  for (;;) {
    ItemStep step = it.next();
    EXPECT_TRUE(step.ok()) << step.error().debug();
    if (!step.ok() || !*step) break;
    if (const auto* blob = tree.blob_tree()) {
      auto kv = blob->resolve_item(std::move(**step), it.super_version().version);
      EXPECT_TRUE(kv.ok()) << kv.error().debug();
      if (kv.ok()) out[std::string(kv->first.chars())] = std::string(kv->second.chars());
    } else {
      out[std::string((*step)->user_key().chars())] = std::string((*step)->value.chars());
    }
  }
  return out;
}

// The blob files `before` listed that `after` lacks although they were not wholly stale: the
// files a compaction between the two relocated.
size_t relocated_between(const version::Version& before, const version::Version& after) {
  size_t n = 0;
  for (const auto& [id, file] : before.blob_files()) {
    const vlog::FragmentationEntry* e = before.gc_stats().get(id);
    if (!after.blob_files().contains(id) && !(e && e->bytes == file.uncompressed_size())) ++n;
  }
  return n;
}

void run_compaction_model(uint32_t seed, int steps, bool blob) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed << (blob ? ", blob tree" : ""));
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::vector<std::string> keys;
  // Enough live data to fill several levels of the small tables below.
  for (int i = 0; i < 120; ++i) keys.push_back(fmt::format("k{:03}-{}", i, std::string(size_t(i % 4) * 20, 'x')));
  // Keys written once, and deleted at most once with a weak tombstone.
  std::vector<std::string> once;
  size_t next_once = 0;
  auto value = [&](uint64_t seqno) {
    const char* kind = pick(5) == 0 ? "doomed" : "v";
    return fmt::format("{}{} {}", kind, seqno, std::string(pick(120), 'v'));
  };
  // Small tables and levels, so that a few hundred writes fill several levels.
  const auto leveled = std::make_shared<const compaction::LeveledCompaction>(
      compaction::LeveledCompaction().with_target_size(256).with_l0_threshold(2).with_level_ratio_policy({2.0f}));

  TreeEnv env;
  Config config = env.config().compaction_filter_factory(std::make_shared<DoomFilters>());
  if (blob) {
    // Values of 64 bytes or more in small blob files, which a compaction relocates once a
    // quarter of them is stale.
    KvSeparationOptions kv;
    kv.file_target_size = 512;
    kv.separation_threshold = 64;
    kv.staleness_threshold = 0.25f;
    kv.age_cutoff = 1.0f;
    kv.compression = seed % 2 ? CompressionType::Lz4 : CompressionType::None;
    config.kv_separation_options = kv;
  }
  auto open = [&] { return Config(config).open_any(env.fs).value(); };
  std::optional<AnyTree> tree = open();
  Reference ref;
  size_t relocated = 0, ingestions = 0;
  // Per held snapshot, what it read of every key when taken.
  std::multimap<uint64_t, std::map<std::string, std::optional<std::string>>> snapshots;
  std::vector<std::string> all;
  int upper_levels_used = 0;

  auto watermark = [&] { return snapshots.empty() ? env.seqno.get() : snapshots.begin()->first; };
  auto check = [&](const std::string& key) {
    const auto got = read_tree(*tree, key, UINT64_MAX);
    EXPECT_TRUE(ref.allows(key, UINT64_MAX, got)) << key << " newest: " << got.value_or("<none>");
    for (const auto& [s, reads] : snapshots) {
      auto it = reads.find(key);
      if (it != reads.end()) {
        EXPECT_EQ(read_tree(*tree, key, s), it->second) << key << " at " << s;
      }
    }
  };
  auto write = [&](const std::string& key, ValueType type, std::string v) {
    const uint64_t s = env.seqno.next();
    const Tree& t = tree->tree();
    const uint64_t memtable = t.active_memtable()->id();
    if (type == ValueType::Value) t.insert(base::as_bytes(key), base::as_bytes(v), s);
    if (type == ValueType::Tombstone) t.remove(base::as_bytes(key), s);
    if (type == ValueType::WeakTombstone) t.remove_weak(base::as_bytes(key), s);
    ref.write(key, s, type, std::move(v), memtable);
  };
  auto compacted = [&](const version::Version& before) {
    relocated += relocated_between(before, tree->tree().current_version());
  };
  auto check_scan = [&] {
    const std::map<std::string, std::string> scanned = scan_tree(*tree);
    for (const std::string& k : all) {
      const auto at = scanned.find(k);
      const std::optional<std::string> got =
          at == scanned.end() ? std::nullopt : std::optional<std::string>(at->second);
      EXPECT_TRUE(ref.allows(k, UINT64_MAX, got)) << k << " scanned: " << got.value_or("<none>");
    }
  };

  for (int step = 0; step < steps; ++step) {
    const size_t op = pick(100);
    std::string key = keys[pick(keys.size())];
    if (op < 3) {
      // An ingestion of some keys, in order; its finish flushes the memtables first.
      std::vector<std::string> chosen;
      for (const std::string& k : keys)
        if (pick(10) == 0) chosen.push_back(k);
      if (chosen.empty()) chosen.push_back(key);
      std::sort(chosen.begin(), chosen.end());
      std::vector<uint64_t> ids = sealed_ids(tree->tree());
      ids.push_back(tree->tree().active_memtable()->id());
      AnyIngestion ingestion = AnyIngestion::create(*tree).value();
      std::vector<std::string> values;
      for (const std::string& k : chosen) {
        values.push_back(value(env.seqno.get()));
        ASSERT_TRUE(ingestion.write(base::as_bytes(k), base::as_bytes(values.back())).ok());
      }
      auto finished = std::move(ingestion).finish();
      ASSERT_TRUE(finished.ok()) << finished.error().debug();
      const uint64_t g = env.seqno.get() - 1;  // the last seqno drawn
      ref.flushed(ids);
      for (size_t i = 0; i < chosen.size(); ++i) ref.ingested(chosen[i], g, values[i]);
      ++ingestions;
    } else if (op < 36) {
      write(key, ValueType::Value, value(env.seqno.get()));
    } else if (op < 44) {
      write(key, ValueType::Tombstone, "");
    } else if (op < 50) {
      // A new key written once, or a weak deletion of one such key (once).
      if (next_once < once.size() && pick(2) == 0) {
        key = once[next_once++];
        write(key, ValueType::WeakTombstone, "");
      } else {
        key = fmt::format("once-{:04}", once.size());
        once.push_back(key);
        all.push_back(key);
        write(key, ValueType::Value, fmt::format("v{}", env.seqno.get()));
      }
    } else if (op < 58) {
      tree->tree().rotate_memtable();
    } else if (op < 66) {
      const std::vector<uint64_t> ids = sealed_ids(tree->tree());
      const Tree::FlushLock lock = tree->tree().get_flush_lock();
      auto flushed = tree->flush(lock, watermark());
      ASSERT_TRUE(flushed.ok()) << flushed.error().debug();
      ref.flushed(ids);
    } else if (op < 78) {
      const version::Version before = tree->tree().current_version();
      auto r = tree->tree().compact(leveled, watermark());
      ASSERT_TRUE(r.ok()) << r.error().debug();
      compacted(before);
      const version::Version v = tree->tree().current_version();
      for (size_t i = 1; i < 6; ++i) upper_levels_used += v.level(i).empty() ? 0 : 1;
    } else if (op < 80) {
      const version::Version before = tree->tree().current_version();
      auto r = tree->tree().major_compact(256, watermark());
      ASSERT_TRUE(r.ok()) << r.error().debug();
      compacted(before);
    } else if (op < 87) {
      const uint64_t s = env.seqno.get();
      std::map<std::string, std::optional<std::string>> reads;
      for (const std::string& k : all) {
        reads[k] = read_tree(*tree, k, s);
        EXPECT_TRUE(ref.allows(k, s, reads[k])) << k << " at new snapshot " << s;
      }
      snapshots.emplace(s, std::move(reads));
    } else if (op < 94) {
      if (!snapshots.empty()) snapshots.erase(std::next(snapshots.begin(), long(pick(snapshots.size()))));
    } else if (op < 98) {
      tree.reset();
      tree = open();
      ref.reopened();
      snapshots.clear();
    } else if (pick(5) == 0) {  // rarely, so that levels can fill between clears
      const uint64_t clear_at = env.seqno.get();
      ASSERT_TRUE(tree->tree().clear().ok());
      ref.cleared(clear_at);
    }
    if (step == 0) all.insert(all.end(), keys.begin(), keys.end());
    check(key);
    if (step % 50 == 0) {
      for (const std::string& k : all) check(k);
      check_scan();
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (const std::string& k : all) check(k);
  check_scan();
  // The compactions did work: they filled levels above the last one too, and moved blobs.
  EXPECT_GT(upper_levels_used, 0) << "no compaction wrote above level 6";
  EXPECT_GT(ingestions, 0u);
  if (blob) {
    EXPECT_GT(relocated, 0u) << "no compaction relocated a blob file";
  }
}

TEST(TreeModel, CompactionsNeverChangeWhatHeldSnapshotsRead) {
  for (uint32_t seed : {11u, 12u, 13u, 14u, 15u, 16u}) run_compaction_model(seed, 2000, false);
}

TEST(TreeModel, BlobTreeCompactionsAndRelocationNeverChangeWhatHeldSnapshotsRead) {
  for (uint32_t seed : {21u, 22u, 23u, 24u, 25u, 26u}) run_compaction_model(seed, 2000, true);
}

}  // namespace tree_tree_model_test
}  // namespace tavek::tree
