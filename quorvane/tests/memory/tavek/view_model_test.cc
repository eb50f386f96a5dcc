// Randomised test of the embedded store's views against a reference map: sets with every kind
// of expiry (none, past, future, never, the view's default time to live), deletions through
// every kind of matcher, commits, dropped stagings, flushes and major compactions that run the
// expiry filter. Point reads and scans of a mutable and of a read view agree with the reference
// after every step; after a major compaction the stored cells are exactly the live ones.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quorvane/memory/expiry.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "tavek/tree/read/key_bounds.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_view_model_test {

using memory::testing::bytes;
using memory::testing::RecordingSink;
using memory::testing::text;
using testing::TestStore;

constexpr int64_t kHour = 3'600'000'000;

using Visit = std::tuple<std::string, std::string, int64_t>;

bool live(int64_t expiry, int64_t now) { return expiry <= 0 || expiry >= now; }

// The keys under a prefix from a seek key on: a walk that starts inside its prefix range.
class PrefixFrom final : public KeyMatcher {
 public:
  PrefixFrom(std::string prefix, std::string from) : prefix_(std::move(prefix)), from_(std::move(from)) {}
  base::ByteView seek_key() const override { return base::as_bytes(from_); }
  bool matches(base::ByteView key) const override {
    return starts_with(key, base::as_bytes(prefix_)) && base::as_chars(key) >= from_;
  }
  bool stops_at_mismatch() const override { return true; }
  base::ByteView prefix() const override { return base::as_bytes(prefix_); }
  std::optional<base::ByteView> exact_key() const override { return std::nullopt; }

 private:
  std::string prefix_;
  std::string from_;
};

// A matcher as data: 0 exact key, 1 prefix, 2 masked (zero bytes are wildcards), 3 prefix
// from the seek key `from` on.
struct MatcherSpec {
  int kind;
  std::string bytes;
  std::string from = {};

  std::unique_ptr<KeyMatcher> make() const {
    if (kind == 0) return std::make_unique<ExactKey>(memory::testing::bytes(bytes));
    if (kind == 1) return std::make_unique<KeyPrefix>(memory::testing::bytes(bytes));
    if (kind == 3) return std::make_unique<PrefixFrom>(bytes, from);
    return std::make_unique<MaskedKey>(memory::testing::bytes(bytes));
  }
  std::string prefix() const { return kind == 2 ? bytes.substr(0, bytes.find('\0')) : bytes; }
  std::string seek() const { return kind == 3 ? from : prefix(); }
  bool matches(const std::string& key) const {
    if (kind == 0) return key == bytes;
    if (kind == 1) return key.starts_with(bytes);
    if (kind == 3) return key.starts_with(bytes) && key >= from;
    if (key.size() < bytes.size()) return false;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != 0 && bytes[i] != key[i]) return false;
    return true;
  }
};

// What the store should hold, and one mutable view's staging, written the plain way.
class Reference {
 public:
  struct Cell {
    std::string value;
    int64_t expiry;
  };

  // The cell a read of the mutable view (`staged`) or of a read view sees at `key`.
  std::optional<Cell> read(const std::string& key, bool staged, int64_t now) const {
    if (staged && deletes.contains(key)) return std::nullopt;
    if (staged) {
      if (auto s = sets.find(key); s != sets.end())
        return live(s->second.expiry, now) ? std::optional(s->second) : std::nullopt;
    }
    auto c = committed.find(key);
    if (c == committed.end() || !live(c->second.expiry, now)) return std::nullopt;
    return c->second;
  }

  std::vector<Visit> scan(const MatcherSpec& m, bool staged, int64_t now) const {
    if (m.kind == 0) {
      const std::optional<Cell> c = read(m.bytes, staged, now);
      if (!c) return {};
      return {{m.bytes, c->value, c->expiry}};
    }
    const std::string prefix = m.prefix();
    const KeyspaceKind kind = prefix.size() == 1 ? KeyspaceKind::Items : route_keyspace(base::as_bytes(prefix));
    std::map<std::string, Cell> cells;
    auto take = [&](const std::map<std::string, Cell>& from) {
      for (const auto& [k, c] : from)
        if (k.starts_with(prefix) && route_keyspace(base::as_bytes(k)) == kind) cells.insert_or_assign(k, c);
    };
    take(committed);
    if (staged) {
      take(sets);
      for (const std::string& d : deletes) cells.erase(d);
    }
    std::vector<Visit> out;
    for (auto it = cells.lower_bound(m.seek()); it != cells.end(); ++it) {
      const auto& [k, c] = *it;
      if (!live(c.expiry, now)) continue;
      if (!m.matches(k)) break;
      out.emplace_back(k, c.value, c.expiry);
    }
    return out;
  }

  void del(const MatcherSpec& m, int64_t now) {
    for (const Visit& v : scan(m, true, now)) deletes.insert(std::get<0>(v));
  }

  void commit() {
    for (const auto& [k, c] : sets) {
      // A payload led by 0x00 without expiry is stored to never expire, and reads back so.
      const int64_t expiry = c.expiry == 0 && !c.value.empty() && c.value[0] == '\0' ? -1 : c.expiry;
      committed.insert_or_assign(k, Cell{c.value, expiry});
    }
    for (const std::string& d : deletes) committed.erase(d);
    drop_staging();
  }
  void drop_staging() {
    sets.clear();
    deletes.clear();
  }

  std::map<std::string, Cell> committed;
  std::map<std::string, Cell> sets;
  std::set<std::string> deletes;
};

class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed), start_(now_micros()) {}

  std::string key() {
    switch (pick(8)) {
      case 0:
      case 1:
        return std::string("8m") + char('a' + pick(4)) + (pick(2) ? std::string(1, char('0' + pick(3))) : "");
      case 2:
        return std::string(1, "8AC"[pick(3)]) + "m" + char('a' + pick(2));
      case 3:
        return std::string(1, "8A"[pick(2)]);
      case 4:
        return std::string("\xff\xff") + std::string(pick(3), char(0xff - pick(2)));
      default: {
        std::string k = posting_prefix();
        if (pick(20) == 0) return k + "\x01\x02\x03\x04";  // an index key of other than 14 bytes
        const uint64_t id = 1 + pick(5);
        for (int shift = 56; shift >= 0; shift -= 8) k.push_back(char(id >> shift));
        return k;
      }
    }
  }
  std::string posting_prefix() {
    static const std::string kPrefixes[] = {std::string("8i\x00\x00\x00\x01", 6), std::string("8i\x00\x00\x00\x02", 6),
                                            std::string("8I\x00\x00\x00\x01", 6), std::string("Ai\x00\x00\x00\x01", 6)};
    return kPrefixes[pick(4)];
  }
  std::string value(bool index_cell) {
    if (index_cell && pick(10) != 0) return "";
    switch (pick(6)) {
      case 0:
        return "";
      case 1:
        return std::string("\x00", 1) + char('a' + pick(26));
      case 2:
        return std::string("\x00Q", 2) + std::string(pick(12), 'q');
      case 3:
        return std::string(100 + pick(100), char('a' + pick(26)));
      default:
        return "v" + std::to_string(pick(1000));
    }
  }
  int64_t expiry() {
    switch (pick(6)) {
      case 0:
        return 1 + int64_t(rng_() % uint64_t(start_ - kHour));  // past
      case 1:
        return start_ + kHour + int64_t(rng_() % uint64_t(24 * kHour));  // future
      case 2:
        return pick(2) ? -1 : -1 - int64_t(rng_() % uint64_t(INT64_MAX / 2));  // never
      default:
        return 0;
    }
  }
  MatcherSpec matcher() {
    static const std::string kPrefixes[] = {"8", "8m", "8ma", "8mb", "A", "Am", "8i", "8I", "Ai", "\xff", "\xff\xff"};
    switch (pick(4)) {
      case 0:
        return {0, key()};
      case 1: {
        if (pick(3) == 0) return {1, posting_prefix()};
        return {1, kPrefixes[pick(11)]};
      }
      case 2: {
        // From a key under the prefix, or from the prefix and a byte; a posting prefix so that
        // the posting cache is passed by.
        const std::string prefix = pick(3) == 0 ? posting_prefix() : kPrefixes[pick(11)];
        const std::string from = key();
        return {3, prefix, from.starts_with(prefix) ? from : prefix + char(pick(256))};
      }
      default:
        return {2, std::string("8m\0", 3) + char('0' + pick(3))};
    }
  }
  uint64_t pick(uint64_t n) { return rng_() % n; }

 private:
  std::mt19937_64 rng_;
  const int64_t start_;
};

std::vector<Visit> scan(const SubstrateView& view, const MatcherSpec& m) {
  RecordingSink sink;
  const Status status = view.scan_prefix(*m.make(), sink);
  EXPECT_TRUE(status.ok()) << status.error().to_string();
  std::vector<Visit> out;
  for (const ScanEntry& e : sink.entries) out.emplace_back(text(e.key), text(e.value), e.expires_at);
  return out;
}

// Every stored value of the keyspace's newest data, by key.
std::map<std::string, std::string> stored_cells(const ::tavek::Keyspace& keyspace) {
  std::map<std::string, std::string> out;
  auto it = keyspace.tree().tree().create_range(::tavek::tree::read::prefix_to_range({}));
  for (;;) {
    auto step = it.next();
    EXPECT_TRUE(step.ok());
    if (!step.ok() || !*step) return out;
    out.emplace(text((*step)->key.user_key.view()), text((*step)->value.view()));
  }
}

void check_reads(const Reference& ref, const TavekView& writer, const TavekView& reader, Model& model,
                 const std::string& where) {
  const int64_t now = now_micros();
  for (int i = 0; i < 3; ++i) {
    const std::string key = model.key();
    for (const auto& [view, staged] : {std::pair{&writer, true}, std::pair{&reader, false}}) {
      const std::optional<Reference::Cell> want = ref.read(key, staged, now);
      auto got = view->get(base::as_bytes(key));
      ASSERT_TRUE(got.ok()) << where;
      EXPECT_EQ(got->has_value(), want.has_value()) << where << " key " << key;
      if (*got && want) {
        EXPECT_EQ(text(**got), want->value) << where << " key " << key;
      }
      EXPECT_EQ(view->key_exists(base::as_bytes(key)), want.has_value()) << where << " key " << key;
    }
  }
  const MatcherSpec m = model.matcher();
  EXPECT_EQ(scan(writer, m), ref.scan(m, true, now)) << where << " matcher " << m.kind << " " << m.bytes;
  EXPECT_EQ(scan(reader, m), ref.scan(m, false, now)) << where << " matcher " << m.kind << " " << m.bytes;
}

// With `reopen`, the database is sometimes closed and opened again (views and their staging
// dropped) and the posting cache starts empty.
void run_model(uint64_t seed, int steps, bool reopen) {
  Model model(seed);
  Reference ref;
  TestStore store;
  std::unique_ptr<TavekView> writer = store.writer();
  std::unique_ptr<TavekView> reader = store.reader();
  for (int step = 0; step < steps; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const uint64_t action = model.pick(100);
    if (action < 40) {
      const std::string key = model.key();
      const std::string value = model.value(route_keyspace(base::as_bytes(key)) == KeyspaceKind::Index);
      const int64_t expiry = model.expiry();
      ASSERT_TRUE(writer->set(base::as_bytes(key), base::as_bytes(value), expiry).ok()) << where;
      // A view with a default time to live fixes the expiry when it stages the cell.
      ref.sets.insert_or_assign(key, Reference::Cell{value, writer->staging().sets.at(key).expiration});
    } else if (action < 50) {
      const MatcherSpec m = model.matcher();
      ref.del(m, now_micros());
      ASSERT_TRUE(writer->del(*m.make()).ok()) << where;
      EXPECT_EQ(std::set<std::string>(writer->staging().deletes.begin(), writer->staging().deletes.end()),
                ref.deletes)
          << where;
    } else if (action < 62) {
      ASSERT_TRUE(writer->commit().ok()) << where;
      ref.commit();
    } else if (action < 65) {
      writer = model.pick(2) ? store.writer() : store.writer(3600);
      ref.drop_staging();
    } else if (action < 68) {
      TestStore::flush(model.pick(2) ? store.items : store.index_cells);
    } else if (action < 70) {
      // The filter judges against the time its compaction starts.
      const int64_t now = now_micros();
      for (const auto* keyspace : {&store.items, &store.index_cells}) {
        TestStore::flush(*keyspace);
        ASSERT_TRUE((*keyspace)->major_compact().ok()) << where;
      }
      std::map<std::string, std::string> want_items, want_index;
      for (const auto& [k, c] : ref.committed) {
        if (!live(c.expiry, now)) continue;
        const base::Bytes stored = ValueEnvelope::encode(base::as_bytes(c.value), c.expiry);
        (route_keyspace(base::as_bytes(k)) == KeyspaceKind::Index ? want_index : want_items)[k] = text(stored);
      }
      EXPECT_EQ(stored_cells(*store.items), want_items) << where;
      EXPECT_EQ(stored_cells(*store.index_cells), want_index) << where;
    } else if (reopen && action < 73) {
      writer.reset();
      reader.reset();
      ref.drop_staging();
      store.close();
      store.open();
      writer = store.writer();
      reader = store.reader();
    }
    check_reads(ref, *writer, *reader, model, where);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(TavekViewModel, RandomSetsDeletesAndCommitsWithCompactionsAgreeWithAReferenceMap) {
  for (uint64_t seed = 1; seed <= 6; ++seed) run_model(seed, 1500, false);
}

// Reopening replays the journals: what was committed before a reopen reads the same after it.
TEST(TavekViewModel, RandomSetsDeletesAndCommitsAcrossReopensAgreeWithAReferenceMap) {
  for (uint64_t seed = 11; seed <= 14; ++seed) run_model(seed, 1500, true);
}

}  // namespace memory_tavek_view_model_test
}  // namespace quorvane::memory::tavek
