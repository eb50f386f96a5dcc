#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/tree/memtable/memtable.h"

namespace tavek::tree::memtable {
namespace bulk_load_test {

struct Write {
  std::string key;
  uint64_t seqno;
  ValueType type;
  std::string value;
};

InternalValue entry(const Write& w) {
  return InternalValue::from_components(base::as_bytes(w.key), base::as_bytes(w.value), w.seqno, w.type);
}

std::string key(int i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "user%012d", i);
  return buf;
}

// Key, sequence number, type and value of an entry, as text: "a@5:Value=v".
std::string text(const InternalValue& v) {
  return std::string(v.user_key().chars()) + "@" + std::to_string(v.seqno()) + ":" +
         std::string(debug_name(v.value_type())) + "=" + std::string(v.value.chars());
}
std::string text(const std::optional<InternalValue>& v) { return v ? text(*v) : "none"; }

std::vector<std::string> forward(const Memtable& m) {
  std::vector<std::string> out;
  for (auto r = m.iter(); auto v = r.next();) out.push_back(text(*v));
  return out;
}

std::vector<std::string> backward(const Memtable& m) {
  std::vector<std::string> out;
  for (auto r = m.iter(); auto v = r.next_back();) out.push_back(text(*v));
  return out;
}

struct Workload {
  std::string name;
  std::vector<Write> writes;
};

// Writes of every shape replay meets, each from a few seeds: keys in order (a journal of
// ascending keys), in no order, in order and then not, with equal keys and sequence numbers
// next to each other and far apart, several versions of a key, tombstones, and keys and
// values short enough to be held inline, copied, or kept in their own buffers.
std::vector<Workload> workloads() {
  std::vector<Workload> out;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    const std::string s = " seed " + std::to_string(seed);
    auto type = [&] {
      const uint64_t r = rng() % 8;
      return r == 0 ? ValueType::Tombstone : r == 1 ? ValueType::WeakTombstone : ValueType::Value;
    };
    auto value = [&](ValueType t, int i) {
      if (t != ValueType::Value) return std::string();
      const size_t len = rng() % 10 == 0 ? 1000 + rng() % 3000 : rng() % 100;
      std::string v = "v" + std::to_string(i) + ".";
      v.resize(std::max(len, v.size()), char('a' + seed));
      return v;
    };
    const int n = 500 + int(rng() % 3000);

    Workload ascending{"ascending" + s, {}};
    for (int i = 0; i < n; ++i) {
      const ValueType t = type();
      ascending.writes.push_back({key(i * 3), 10 + uint64_t(i), t, value(t, i)});
    }
    out.push_back(ascending);

    // Each key's versions newest first, some of them repeated (the later write stands).
    Workload versions{"sorted versions with repeats" + s, {}};
    for (int i = 0; i < n / 4; ++i)
      for (uint64_t q = 9; q >= 6; --q)
        for (int again = 0, k = rng() % 5 == 0 ? 2 : 1; again < k; ++again) {
          const ValueType t = type();
          versions.writes.push_back({key(i), q, t, value(t, i * 10 + again)});
        }
    out.push_back(versions);

    Workload random{"random keys of any length" + s, {}};
    for (int i = 0; i < n; ++i) {
      std::string k(1 + rng() % 40, '\0');
      for (char& c : k) c = char(rng() % 4 == 0 ? 0xff - rng() % 3 : rng() % 4);
      const ValueType t = type();
      random.writes.push_back({k, rng() % 6, t, value(t, i)});
    }
    out.push_back(random);

    // Ordered at first, then jumping back: the entries linked as they came are linked again.
    Workload then_not{"in order, then not" + s, {}};
    const int ordered = int(rng() % uint64_t(n));
    for (int i = 0; i < n; ++i) {
      const int k = i < ordered ? i * 2 : int(rng() % uint64_t(2 * n));
      const ValueType t = type();
      then_not.writes.push_back({key(k), i < ordered ? 5 : 4 + rng() % 3, t, value(t, i)});
    }
    out.push_back(then_not);

    // Equal keys and sequence numbers in a row and far apart, out of order.
    Workload equal{"equal keys and sequence numbers" + s, {}};
    for (int i = 0; i < n; ++i) {
      const int k = rng() % 3 == 0 ? int(rng() % 50) : i;
      const ValueType t = type();
      equal.writes.push_back({key(k), 3, t, value(t, i)});
    }
    out.push_back(equal);
  }
  Workload descending{"descending", {}};
  for (int i = 2000; i-- > 0;) descending.writes.push_back({key(i), 1, ValueType::Value, std::to_string(i)});
  out.push_back(descending);
  out.push_back({"a single entry", {{"only", 1, ValueType::Value, "one"}}});
  out.push_back({"one key twice", {{"k", 1, ValueType::Value, "first"}, {"k", 1, ValueType::Tombstone, ""}}});
  return out;
}

// A bulk load gives the memtable that inserting the same entries in the same order gives, one
// by one or all at once as the only writer: the same entries, in both directions, length, size
// and highest sequence number, and every point read and seek finds what it finds there. Entries
// given as their parts load alike.
TEST(BulkLoad, GivesTheMemtableInsertsInTheSameOrderGive) {
  for (const Workload& w : workloads()) {
    SCOPED_TRACE(w.name);
    auto plain = std::make_shared<Memtable>(1), sole = std::make_shared<Memtable>(2),
         bulk = std::make_shared<Memtable>(3), parts = std::make_shared<Memtable>(4);
    std::vector<InternalValue> batch;
    for (const Write& x : w.writes) {
      plain->insert(entry(x));
      batch.push_back(entry(x));
    }
    sole->insert_all(batch, true);
    {
      Memtable::BulkLoad load(bulk);
      for (const Write& x : w.writes) load.add(entry(x));
      load.finish();
    }
    {
      Memtable::BulkLoad load(parts);
      for (const Write& x : w.writes) load.add(Slice(x.key), Slice(x.value), x.seqno, x.type);
      load.finish();
    }
    const std::vector<std::string> want = forward(*plain);
    ASSERT_EQ(forward(*sole), want);
    EXPECT_EQ(forward(*bulk), want);
    EXPECT_EQ(forward(*parts), want);
    EXPECT_EQ(parts->len(), plain->len());
    EXPECT_EQ(parts->size(), plain->size());
    EXPECT_EQ(parts->highest_seqno(), plain->highest_seqno());
    std::vector<std::string> reversed(want.rbegin(), want.rend());
    EXPECT_EQ(backward(*bulk), reversed);
    EXPECT_EQ(bulk->len(), plain->len());
    EXPECT_EQ(bulk->len(), want.size());
    EXPECT_EQ(bulk->size(), plain->size());
    EXPECT_EQ(bulk->highest_seqno(), plain->highest_seqno());
    for (const Write& x : w.writes) {
      const base::ByteView k = base::as_bytes(x.key);
      ASSERT_EQ(text(bulk->get(k, UINT64_MAX)), text(plain->get(k, UINT64_MAX)));
      ASSERT_EQ(text(bulk->get(k, x.seqno)), text(plain->get(k, x.seqno)));
      ASSERT_EQ(text(bulk->get(k, x.seqno + 1)), text(plain->get(k, x.seqno + 1)));
    }
    // Ranges from inside, from both ends, reach the upper levels' links.
    for (size_t i = 0; i < w.writes.size(); i += 1 + w.writes.size() / 7) {
      const Write& x = w.writes[i];
      const auto lower = Bound<InternalKey>::included(InternalKey(Slice(x.key), x.seqno, ValueType::Value));
      const auto upper = Bound<InternalKey>::excluded(InternalKey(Slice(x.key + "\x7f"), 0, ValueType::Value));
      auto a = plain->range(lower, upper), b = bulk->range(lower, upper);
      for (int step = 0;; ++step) {
        const auto x1 = step % 2 ? a.next_back() : a.next(), y1 = step % 2 ? b.next_back() : b.next();
        ASSERT_EQ(text(y1), text(x1)) << step;
        if (!x1) break;
      }
    }
  }
}

// Parts no entry could hold stop the load as they stop an entry's making; the longest key and
// an empty value are taken.
TEST(BulkLoad, PartsRefuseWhatAnEntryRefuses) {
  auto m = std::make_shared<Memtable>(1);
  Memtable::BulkLoad load(m);
  const std::string too_long(65536, 'k'), longest(65535, 'k');
  EXPECT_EQ(stop_message([&] { load.add(Slice(too_long), Slice("v"), 1, ValueType::Value); }),
            "keys can be 65535 bytes in length");
  EXPECT_EQ(stop_message([&] { load.add(Slice(), Slice("v"), 1, ValueType::Value); }), "key may not be empty");
  load.add(Slice(longest), Slice(), 2, ValueType::Value);
  load.finish();
  ASSERT_EQ(m->len(), 1u);
  const auto got = m->get(base::as_bytes(longest), UINT64_MAX);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->seqno(), 2u);
  EXPECT_TRUE(got->value.empty());
}

// A load of nothing leaves the memtable empty; an empty memtable's length, size and sequence
// number stay 0.
TEST(BulkLoad, OfNothing) {
  auto m = std::make_shared<Memtable>(1);
  Memtable::BulkLoad load(m);
  load.finish();
  EXPECT_EQ(m->len(), 0u);
  EXPECT_TRUE(m->is_empty());
  EXPECT_EQ(m->size(), 0u);
  EXPECT_EQ(m->get_highest_seqno(), std::nullopt);
  EXPECT_EQ(forward(*m), std::vector<std::string>{});
  EXPECT_EQ(text(m->get(base::as_bytes("a"), UINT64_MAX)), "none");
}

// A load given up before its finish (its maker failed) leaves the memtable empty, entries
// added in order or not; the memtable takes inserts as usual afterwards.
TEST(BulkLoad, UnfinishedLeavesTheMemtableEmpty) {
  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order);
    auto m = std::make_shared<Memtable>(1);
    {
      Memtable::BulkLoad load(m);
      for (int i = 0; i < 3000; ++i) load.add(entry({key(in_order ? i : (i * 7919) % 3000), 2, ValueType::Value, "v"}));
    }
    EXPECT_EQ(m->len(), 0u);
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(m->get_highest_seqno(), std::nullopt);
    EXPECT_EQ(forward(*m), std::vector<std::string>{});
    EXPECT_EQ(backward(*m), std::vector<std::string>{});
    EXPECT_EQ(text(m->get(base::as_bytes(key(5)), UINT64_MAX)), "none");
    m->insert(entry({key(5), 3, ValueType::Value, "new"}));
    EXPECT_EQ(forward(*m), std::vector<std::string>{key(5) + "@3:Value=new"});
    EXPECT_EQ(text(m->get(base::as_bytes(key(5)), UINT64_MAX)), key(5) + "@3:Value=new");
  }
}

// Entries that share a few buffers (a journal's read windows) keep them whole: the buffers
// may be dropped by their maker at once, in order or not, and the memtable's bytes stay right;
// what a reader copies out outlives the memtable.
TEST(BulkLoad, EntriesSharingBuffersKeepThemPastTheirMaker) {
  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order);
    auto m = std::make_shared<Memtable>(1);
    std::vector<std::string> want;
    {
      Memtable::BulkLoad load(m);
      std::vector<Slice> windows;
      for (size_t w = 0; w < 3; ++w) {
        std::string bytes(4096, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + w) % 26);
        windows.emplace_back(bytes);
      }
      for (size_t i = 0; i < 300; ++i) {
        const Slice& win = windows[i % 3];
        const size_t at = (i * 13) % 3000, vlen = i % 5 == 0 ? 5 : 40 + i % 1500;
        const size_t k = in_order ? i : (i * 7919) % 300;
        Slice value = win.slice(at, at + vlen);
        want.push_back(key(int(k)) + "@3:Value=" + std::string(value.chars()));
        load.add(InternalValue::from_components(Slice(key(int(k))), std::move(value), 3, ValueType::Value));
      }
      load.finish();
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(forward(*m), want);
    std::optional<InternalValue> kept = m->iter().next();
    m.reset();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(text(*kept), want[0]);
  }
}

}  // namespace bulk_load_test
}  // namespace tavek::tree::memtable
