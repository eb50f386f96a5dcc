/*
 * Checks the payload of a data block: how sorted entries are encoded, and that iterators and point
 * reads find them again. `encode` builds a block from a list, has the full check accept it and
 * opens it. The walking helpers then drain an iterator into a list of Seen, which is compared with
 * a slice of the input chosen by the plain linear search in `lower`. Other tests compare bytes and
 * trailer fields with values worked out by hand. The last two change payload bytes: the check must
 * refuse the crafted ones, and a payload it accepts must serve lookups without a stop.
 */
#include "tavek/tree/table/data_block.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/stop.h"

namespace tavek::tree::table {
namespace table_data_block_test {

using base::Bytes;

InternalValue entry(std::string_view key, uint64_t seqno, ValueType type = ValueType::Value,
                    std::string_view value = "") {
  return InternalValue::from_components(base::as_bytes(key), base::as_bytes(value), seqno, type);
}

// Wraps a bare payload as if it had just been read from a table. The header checksum stays unset,
// so damaged payloads can be opened without being caught by it.
Block data_block_of(const Bytes& payload) {
  Block b;
  b.header.block_type = BlockType::Data;
  b.header.data_length = b.header.uncompressed_length = uint32_t(payload.size());
  b.data = Slice(base::ByteView(payload));
  return b;
}

DataBlock encode(const std::vector<InternalValue>& items, uint8_t interval, float ratio, Bytes* out = nullptr) {
  Bytes buf;
  // EXPECT is used because ASSERT_* needs a function that returns void. Running the check here
  // ties the encoder to it: whatever these tests encode must also pass.
  EXPECT_TRUE(DataBlock::encode_into(buf, items, interval, ratio).ok());
  EXPECT_TRUE(DataBlock::check(buf).ok()) << DataBlock::check(buf).error().debug();
  if (out) *out = buf;
  return DataBlock::open(data_block_of(buf)).value();
}

// What the tests compare: every field of an entry.
struct Seen {
  std::string key;
  uint64_t seqno;
  ValueType type;
  std::string value;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// Copies key and value into strings of its own, so results can be collected and compared after the
// iterator has moved on.
Seen seen(const InternalValue& v) {
  return {std::string(v.user_key().chars()), v.seqno(), v.value_type(), std::string(v.value.chars())};
}
std::vector<Seen> seen_all(const std::vector<InternalValue>& items) {
  std::vector<Seen> out;
  for (const auto& v : items) out.push_back(seen(v));
  return out;
}
// Takes the iterator by reference, so a test can set bounds on it first. A step gives a parsed
// position; materialize turns that into the full entry, with the key put back together.
std::vector<Seen> forward(DataBlockIter& it) {
  std::vector<Seen> out;
  while (auto p = it.next()) out.push_back(seen(it.materialize(*p)));
  return out;
}
// The same walk through next_into, the forward scan's step.
std::vector<Seen> forward_into(DataBlockIter& it) {
  std::vector<Seen> out;
  // One item is reused for the whole walk, so a field that next_into failed to overwrite would
  // show up in the following entry.
  ParsedItem p;
  while (it.next_into(p)) out.push_back(seen(it.materialize(p)));
  return out;
}
// The front (through next, or next_into) and the back stepped in turn until they meet; the
// front's items followed by the back's reversed.
std::vector<Seen> alternating(DataBlockIter& it, bool into) {
  std::vector<Seen> front_half, back_half;
  ParsedItem scratch;
  // Hides the three ways of stepping behind one signature; next_into's result is copied out of the
  // shared scratch item.
  auto step = [&](bool front) -> std::optional<ParsedItem> {
    if (!front) return it.next_back();
    if (!into) return it.next();
    if (it.next_into(scratch)) return scratch;
    return std::nullopt;
  };
  for (bool front = true;; front = !front) {
    auto p = step(front);
    if (!p) {
      // When one side finds nothing, the other must be finished too. If it still gives an entry,
      // the two sides disagree about where they met.
      if (step(!front)) ADD_FAILURE() << "one side ended early";
      break;
    }
    (front ? front_half : back_half).push_back(seen(it.materialize(*p)));
  }
  front_half.insert(front_half.end(), back_half.rbegin(), back_half.rend());
  return front_half;
}
std::vector<Seen> backward(DataBlockIter& it) {
  std::vector<Seen> out;
  while (auto p = it.next_back()) out.push_back(seen(it.materialize(*p)));
  std::reverse(out.begin(), out.end());
  return out;
}

// Random sorted streams: keys share prefixes, a key may have many versions, values may be
// empty, every value type occurs, and one key is 65535 bytes long.
std::vector<InternalValue> random_stream(std::mt19937_64& rng, size_t keys) {
  std::vector<std::string> names;
  const char* stems[] = {"a", "ab", "abc", "apple", "applesauce", "apply", "b", "ba", "zz"};
  for (size_t i = 0; i < keys; ++i) {
    std::string k = stems[rng() % 9];
    const size_t extra = rng() % 4;
    for (size_t j = 0; j < extra; ++j) k.push_back(char('a' + rng() % 3));
    names.push_back(k);
  }
  // The giant key sorts between the "b" and "zz" stems, so it sits inside the stream with entries
  // on both sides.
  names.push_back(std::string(65535, 'q'));
  std::sort(names.begin(), names.end());
  // Duplicates are removed because versions are added per name below. A name met twice would start
  // a second run of sequence numbers and break the newest-first order.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<InternalValue> out;
  for (const auto& k : names) {
    // About one key in five gets 1 to 40 versions, enough to spread one key over several restart
    // intervals even at interval 16.
    const size_t versions = rng() % 5 == 0 ? 1 + rng() % 40 : 1;
    // The newest version comes first and the number falls by one per version. Adding `versions`
    // keeps the last one at 2 or more, so nothing wraps below zero: 40 versions starting from the
    // smallest value, 41, end at 2. The largest start is 1040.
    uint64_t seqno = 1 + rng() % 1000 + versions;
    for (size_t v = 0; v < versions; ++v) {
      const ValueType types[] = {ValueType::Value, ValueType::Value, ValueType::Tombstone, ValueType::WeakTombstone,
                                 ValueType::Indirection};
      const ValueType t = types[rng() % 5];
      // Tombstones carry no value. For the rest the fill digit changes with the version, so a
      // lookup that returns the wrong version of a key can be noticed by its value.
      std::string value = is_tombstone(t) ? "" : std::string(rng() % 3 == 0 ? 0 : rng() % 50, char('0' + v % 10));
      out.push_back(entry(k, seqno--, t, value));
    }
  }
  return out;
}

// The index of the first entry whose key is at or above `key`, or strictly above it when not
// inclusive. For the keys a, k, k, k, z and "k" this gives 1 and 4, so the versions of a key fill
// the range between the two results, which is empty for an absent key. A linear scan keeps it
// independent of the search being tested.
size_t lower(const std::vector<InternalValue>& items, std::string_view key, bool inclusive) {
  size_t i = 0;
  while (i < items.size() && (inclusive ? items[i].user_key().chars() < key : items[i].user_key().chars() <= key)) ++i;
  return i;
}

TEST(DataBlock, RandomStreamsRoundTripFromEverySeek) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 4; ++round) {
    const auto items = random_stream(rng, 20 + rng() % 120);
    const auto want = seen_all(items);
    // Interval 1 stores each key in full as a restart head, 2 alternates heads and truncated
    // items, and 16 makes long runs that have to be decoded from their head.
    for (uint8_t interval : {1, 2, 16}) {
      // Ratio 0 leaves out the hash index, 0.75 crowds several keys into a bucket, and 4 leaves
      // many buckets empty.
      for (float ratio : {0.0f, 0.75f, 4.0f}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " interval " << int(interval) << " ratio " << ratio);
        const DataBlock block = encode(items, interval, ratio);
        auto it = block.iter();
        EXPECT_EQ(forward(it), want);
        auto back = block.iter();
        EXPECT_EQ(backward(back), want);

        // Alternating sides meet without losing or repeating an entry, the front stepped by
        // next and by next_into.
        for (const bool into : {false, true}) {
          auto alt = block.iter();
          EXPECT_EQ(alternating(alt, into), want) << "into " << into;
        }
        auto whole_into = block.iter();
        EXPECT_EQ(forward_into(whole_into), want);

        // Besides the keys present, this looks for ones that never occur: "" and "0" sort before
        // all entries, "~" after them, and "applez" and "zzz" fit no generated key, as the random
        // suffixes use only a to c.
        std::vector<std::string> needles = {"", "0", "a", "apple", "applez", "b", "zzz", std::string(65535, 'q'), "~"};
        for (const auto& v : items) needles.push_back(std::string(v.user_key().chars()));
        for (const auto& k : needles) {
          const auto kb = base::as_bytes(k);
          const size_t ge = lower(items, k, true), gt = lower(items, k, false);
          auto s = block.iter();
          // The return value tells whether the exact key exists. Either way the iterator stands at
          // the first entry at or above it, which the walk below checks.
          EXPECT_EQ(s.seek(kb), ge < items.size() && items[ge].user_key().chars() == k);
          EXPECT_EQ(forward(s), std::vector<Seen>(want.begin() + ge, want.end()));
          // A seek leaves the item it stopped at in the cursor's peek slot: next_into takes it.
          auto si = block.iter();
          si.seek(kb);
          EXPECT_EQ(forward_into(si), std::vector<Seen>(want.begin() + ge, want.end()));
          auto sx = block.iter();
          sx.seek_exclusive(kb);
          EXPECT_EQ(forward(sx), std::vector<Seen>(want.begin() + gt, want.end()));
          auto su = block.iter();
          su.seek_upper(kb);
          // An inclusive upper bound keeps all versions of the key, hence the slice up to `gt`.
          // The exclusive one below stops before the newest version, at `ge`.
          EXPECT_EQ(backward(su), std::vector<Seen>(want.begin(), want.begin() + gt));
          auto sux = block.iter();
          sux.seek_upper_exclusive(kb);
          EXPECT_EQ(backward(sux), std::vector<Seen>(want.begin(), want.begin() + ge));
          // Both bounds on one iterator, the front first.
          auto both = block.iter();
          both.seek(kb);
          both.seek_upper(base::as_bytes(std::string_view("b")));
          std::vector<Seen> range;
          // A key above "b" makes the range empty, and the loop then ends at once. "ba" is already
          // past the bound, since only "b" itself equals it.
          for (size_t i = ge; i < items.size() && items[i].user_key().chars() <= std::string_view("b"); ++i)
            range.push_back(want[i]);
          EXPECT_EQ(forward(both), range);
          auto both_into = block.iter();
          both_into.seek(kb);
          both_into.seek_upper(base::as_bytes(std::string_view("b")));
          EXPECT_EQ(forward_into(both_into), range);

          // Point reads at snapshots below, between and above the versions.
          for (uint64_t snap : {uint64_t(0), uint64_t(1), uint64_t(500), uint64_t(1010), kMaxSeqno}) {
            std::optional<Seen> expected;
            // A snapshot sees versions with a sequence number strictly below it. They are stored
            // newest first, so the first match is the right one: of the versions 9, 5 and 2,
            // snapshot 5 sees 2. Tombstones count as found; giving them meaning is left to the
            // caller.
            for (size_t i = ge; i < gt; ++i)
              if (items[i].seqno() < snap) {
                expected = want[i];
                break;
              }
            auto got = block.point_read(kb, snap);
            ASSERT_EQ(got.has_value(), expected.has_value()) << k.substr(0, 20) << " @" << snap;
            if (got) {
              EXPECT_EQ(seen(*got), *expected);
            }
          }
        }
      }
    }
  }
}

// Bytes laid out by hand.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Builds the 31-byte trailer from explicit offsets and not through the encoder, so a moved field
// makes the comparison fail. Bytes 19 to 26 stay zero, and the item count takes the last four.
Bytes trailer(uint8_t interval, uint8_t step, uint32_t count, uint32_t bin_off, uint32_t hash_len, uint32_t hash_off,
              uint32_t items) {
  Bytes t(31, 0);
  t[0] = interval;
  t[1] = step;
  base::store_le32(&t[2], count);
  base::store_le32(&t[6], bin_off);
  base::store_le32(&t[10], hash_len);
  base::store_le32(&t[14], hash_off);
  t[18] = 1;
  base::store_le32(&t[27], items);
  return t;
}

TEST(DataBlock, TruncatedKeysShareWithTheirHead) {
  Bytes payload;
  const std::vector<InternalValue> items = {entry("apple", 3, ValueType::Value, "x"),
                                            entry("applesauce", 2, ValueType::Tombstone),
                                            entry("apply", 1, ValueType::Indirection, "yz")};
  ASSERT_TRUE(DataBlock::encode_into(payload, items, 16, 0.0f).ok());
  // The head item takes 3 + 5 + 2 = 10 bytes, the tombstone 4 + 5 = 9 and the last item 4 + 1 + 1
  // + 2 = 8, so the end marker is at 27 and the binary index at 28, as the trailer says. Truncated
  // items store the length shared with the head and then the length of the rest: "applesauce"
  // shares 5 bytes and adds 5.
  const Bytes want = cat({{0, 3, 5}, str("apple"), {1, 'x'},     // head
                          {1, 2, 5, 5}, str("sauce"),            // tombstone: no value length
                          {4, 1, 4, 1}, str("y"), {2}, str("yz"),  // shared 4 with apple, not applesauce
                          {0xFF}, {0, 0},                        // end marker, binary index [0]
                          trailer(16, 2, 1, 28, 0, 0, 3)});
  EXPECT_EQ(payload, want);
}

TEST(DataBlock, RestartHeadsAndBinaryIndex) {
  std::vector<InternalValue> items;
  // Numbering from 100 keeps the keys at equal length, so their text order is their numeric order.
  for (int i = 0; i < 17; ++i) items.push_back(entry("k" + std::to_string(100 + i), 1));
  for (uint8_t interval : {16, 1}) {
    Bytes payload;
    encode(items, interval, 0.0f, &payload);
    const auto t = BlockTrailer::read(payload, ItemCodec::Data).value();
    // Seventeen items are one more than a full interval of 16, so a second head is needed for the
    // last item alone. At interval 1 all 17 are heads.
    EXPECT_EQ(t.binary_index_count, interval == 16 ? 2u : 17u);
    EXPECT_EQ(t.binary_index_step, 2);
    EXPECT_EQ(t.restart_interval, interval);
    EXPECT_EQ(base::load_le32(&payload[payload.size() - 4]), 17u);  // item count
    // Heads at items 0 and 16: the second head's offset is where item 16 starts, a full item.
    BlockDecoder d(Slice(base::ByteView(payload)), t, ItemCodec::Data);
    EXPECT_EQ(d.restart_offset(0), 0u);
    const uint32_t last = d.restart_offset(t.binary_index_count - 1);
    // A stored item starts with its type byte, and 0 is a plain value. That restart_key returns
    // the whole "k116" shows that the key was not truncated.
    EXPECT_EQ(payload[last], 0);
    EXPECT_EQ(std::string(d.restart_key(last).first.begin(), d.restart_key(last).first.end()), "k116");
  }
}

TEST(DataBlock, BinaryIndexWidensAt64KiB) {
  // Interval 1: the second head starts after 1 + 1 + 1 + 1 + 3 + value length bytes.
  for (auto [vlen, step] : {std::pair{65528u, 2}, std::pair{65529u, 4}}) {
    // A value of 65528 bytes puts the second head at 65535, the largest offset two bytes can hold.
    // One byte more makes it 65536, and the offsets switch to four bytes.
    Bytes payload;
    encode({entry("a", 1, ValueType::Value, std::string(vlen, 'v')), entry("b", 1)}, 1, 0.0f, &payload);
    const auto t = BlockTrailer::read(payload, ItemCodec::Data).value();
    EXPECT_EQ(t.binary_index_step, step);
    BlockDecoder d(Slice(base::ByteView(payload)), t, ItemCodec::Data);
    EXPECT_EQ(d.restart_offset(1), vlen + 7);
  }
}

TEST(DataBlock, HashIndexSizes) {
  EXPECT_EQ(hash_bucket_count(0.0f, 100), 0u);
  EXPECT_EQ(hash_bucket_count(std::nanf(""), 100), 0u);
  EXPECT_EQ(hash_bucket_count(0.75f, 100), 75u);
  // 0.01 x 10 is less than one bucket, but a ratio above zero gives at least one. At the other end
  // the count stops at the largest 32-bit value instead of overflowing.
  EXPECT_EQ(hash_bucket_count(0.01f, 10), 1u);
  EXPECT_EQ(hash_bucket_count(3.0e38f, 10), UINT32_MAX);
  // Negative zero compares equal to zero, yet it is refused as negative. Only the sign bit tells
  // the two apart, so a plain `ratio < 0` would not be enough.
  EXPECT_THROW(hash_bucket_count(-0.0f, 10), base::Stop);
  EXPECT_THROW(hash_bucket_count(-1.0f, 10), base::Stop);

  auto hash_len = [](size_t n, uint8_t interval) {
    std::vector<InternalValue> items;
    for (size_t i = 0; i < n; ++i) items.push_back(entry(fmt::format("key{:05}", i), 1));
    Bytes payload;
    encode(items, interval, 1.0f, &payload);
    return BlockTrailer::read(payload, ItemCodec::Data).value().hash_index_length;
  };
  // A bucket is one byte holding the index of a restart head, and 254 and 255 are taken as marks
  // for empty and conflict. Indexes 0 to 253 remain, so 254 heads are the most a hash index can
  // serve.
  EXPECT_EQ(hash_len(254, 1), 254u);
  EXPECT_EQ(hash_len(255, 1), 0u);  // 255 heads: no hash index
  // A thousand items at interval 16 have only 63 heads, well within that limit. The number of
  // buckets follows the items, not the heads.
  EXPECT_EQ(hash_len(1000, 16), 1000u);
}

TEST(DataBlock, HashBuckets) {
  // Versions of one key in two intervals conflict; keys of one interval share its index.
  const std::vector<InternalValue> items = {entry("a", 9), entry("a", 8), entry("a", 7), entry("b", 5)};
  Bytes payload;
  // Interval 2 puts a@9 and a@8 under head 0, and a@7 and b@5 under head 1. "a" therefore points
  // at two heads and its bucket becomes a conflict, while "b" has the single head 1.
  encode(items, 2, 1.0f, &payload);  // 4 buckets
  const auto t = BlockTrailer::read(payload, ItemCodec::Data).value();
  ASSERT_EQ(t.hash_index_length, 4u);
  auto bucket = [&](std::string_view k) { return payload[t.hash_index_offset + base::xxh3_64(base::as_bytes(k)) % 4]; };
  EXPECT_EQ(bucket("a"), 255);
  // If both keys fall into one bucket, the conflict left by "a" hides the entry of "b", so the
  // check applies only when the buckets differ.
  if (base::xxh3_64(base::as_bytes("b")) % 4 != base::xxh3_64(base::as_bytes("a")) % 4) {
    EXPECT_EQ(bucket("b"), 1);
  }

  // An empty bucket answers "absent" even inside the block's key range.
  const DataBlock block = encode(items, 2, 1.0f);
  for (std::string k : {"a0", "a1", "a2", "a3", "a4", "a5", "aa", "ab"}) {
    if (bucket(k) == 254) {
      EXPECT_FALSE(block.point_read(base::as_bytes(k), kMaxSeqno));
    }
  }
  EXPECT_FALSE(block.point_read(base::as_bytes(std::string_view("a")), 0));  // sees nothing
  // Visibility is strict: snapshot 9 does not see the version written at 9 and gets 8. At snapshot
  // 7 even the oldest version is hidden.
  EXPECT_EQ(block.point_read(base::as_bytes(std::string_view("a")), 9)->seqno(), 8u);
  EXPECT_EQ(block.point_read(base::as_bytes(std::string_view("a")), 8)->seqno(), 7u);
  EXPECT_FALSE(block.point_read(base::as_bytes(std::string_view("a")), 7));
}

TEST(DataBlock, SeeksAroundVersions) {
  const std::vector<InternalValue> items = {entry("a", 1), entry("k", 9), entry("k", 5), entry("k", 2), entry("z", 1)};
  // Interval 2 makes the heads a@1, k@5 and z@1, so the newest version k@9 sits behind the head
  // "a". A seek that went straight to the first head equal to "k" would miss it.
  const DataBlock block = encode(items, 2, 0.0f);
  const auto k = base::as_bytes(std::string_view("k"));
  auto it = block.iter();
  EXPECT_TRUE(it.seek(k));
  EXPECT_EQ(it.next()->seqno, 9u);  // before the newest version
  auto ex = block.iter();
  ex.seek_exclusive(k);
  EXPECT_EQ(seen(ex.materialize(*ex.next())).key, "z");  // after the oldest
  auto past = block.iter();
  EXPECT_FALSE(past.seek(base::as_bytes(std::string_view("zz"))));
  // After a seek past the last key the range is empty from both ends; the back must not hand out
  // entries in front of the lower bound. The upper bound below the first key is the mirror case.
  EXPECT_FALSE(past.next());
  EXPECT_FALSE(past.next_back());
  auto before = block.iter();
  before.seek_upper(base::as_bytes(std::string_view("0")));
  EXPECT_FALSE(before.next_back());
  EXPECT_FALSE(before.next());
}

TEST(DataBlock, ThirtyThreeItemsAlternating) {
  std::vector<InternalValue> items;
  for (int i = 0; i < 33; ++i) items.push_back(entry(fmt::format("item{:02}", i), 1));
  // Heads fall on items 0, 16 and 32, so the last interval holds a single item. The front takes
  // items 0 to 16 and the back 32 to 17, which makes them meet at the second head.
  const DataBlock block = encode(items, 16, 0.0f);
  auto it = block.iter();
  std::vector<std::string> front, back;
  // Seven steps more than there are items, to check that both ends stay finished after they have
  // met.
  for (int i = 0; i < 40; ++i) {
    if (auto p = i % 2 ? it.next_back() : it.next()) (i % 2 ? back : front).push_back(seen(it.materialize(*p)).key);
  }
  EXPECT_EQ(front.size() + back.size(), 33u);
  for (size_t i = 0; i < front.size(); ++i) EXPECT_EQ(front[i], fmt::format("item{:02}", i));
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], fmt::format("item{:02}", 32 - i));
}

TEST(DataBlock, EncoderRefusals) {
  Bytes out;
  // An empty list, a zero interval and a negative ratio are mistakes of the caller and throw. A
  // payload that grows too large depends on the data and is returned as an error, as checked
  // further down.
  EXPECT_THROW((void)DataBlock::encode_into(out, {}, 16, 0.0f), base::Stop);
  const std::vector<InternalValue> one = {entry("a", 1)};
  EXPECT_THROW((void)DataBlock::encode_into(out, one, 0, 0.0f), base::Stop);
  out.clear();
  EXPECT_THROW((void)DataBlock::encode_into(out, one, 1, -0.5f), base::Stop);

  // A payload that would not fit its u32 offsets is refused before anything is kept; the
  // limit is lowered here so that the test needs no 4 GiB of memory.
  const std::vector<InternalValue> big = {entry("a", 1, ValueType::Value, std::string(900, 'v')),
                                          entry("b", 1, ValueType::Value, std::string(200, 'v'))};
  // The two items take a little over 1100 bytes. A limit of 1000 is passed by the items
  // themselves, while 1120 has room for them but not for the 31-byte trailer as well, so the limit
  // has to cover the whole payload.
  for (uint64_t limit : {uint64_t(1000), uint64_t(1120)}) {
    out.clear();
    auto r = DataBlock::encode_into(out, big, 1, 0.0f, limit);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().debug().find("data block payload would reach 4 GiB"), std::string::npos);
    EXPECT_TRUE(out.empty());
  }
  out.clear();
  EXPECT_TRUE(DataBlock::encode_into(out, big, 1, 0.0f, 2000).ok());
}

TEST(DataBlock, CraftedPayloadsAreRefused) {
  Bytes good;
  // Interval 2 gives two heads, "apple" and "b", with "apply" stored truncated between them, and
  // ratio 1 adds a hash index, so the cases below have all these parts to damage.
  encode({entry("apple", 3, ValueType::Value, "x"), entry("apply", 2), entry("b", 1)}, 2, 1.0f, &good);
  const size_t t = good.size() - 31;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    size_t tag;  // LsmTreeError tag the full check gives
  };
  // Offsets from `t` address trailer fields: 0 is the interval, 1 the step, 2 the head count, 6
  // the offset of the binary index and 14 that of the hash index. Small absolute offsets address
  // items: byte 0 is the first item's type, byte 2 its key length, and byte 10 the type of the
  // second, since the first takes 3 + 5 + 2 bytes.
  const std::vector<Case> cases = {
      {"too short", [](Bytes& b) { b.resize(30); }, 6},
      {"interval 0", [&](Bytes& b) { b[t] = 0; }, 6},
      {"step 3", [&](Bytes& b) { b[t + 1] = 3; }, 6},
      {"no heads", [&](Bytes& b) { base::store_le32(&b[t + 2], 0); }, 6},
      {"count past the end", [&](Bytes& b) { base::store_le32(&b[t + 2], 0x40000000); }, 6},
      {"index offset past the end", [&](Bytes& b) { base::store_le32(&b[t + 6], 0xFFFFFFF0); }, 6},
      {"no end marker before the index", [&](Bytes& b) { base::store_le32(&b[t + 6], 3); }, 6},
      {"hash index past the end", [&](Bytes& b) { base::store_le32(&b[t + 14], 0xFFFFFFFF); }, 6},
      {"head offset past the items", [&](Bytes& b) { base::store_le16(&b[base::load_le32(&b[t + 6]) + 2], 0xFFF0); }, 6},
      {"bad value type", [](Bytes& b) { b[0] = 3; }, 5},
      {"bad value type in a truncated item", [](Bytes& b) { b[10] = 5; }, 5},  // after "apple"@3 = "x"
      {"key length past the marker", [](Bytes& b) { b[2] = 0x7F; }, 3},
      {"empty key", [](Bytes& b) { b[2] = 0; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so the tag belongs to that one change.
    Bytes bad = good;
    c.edit(bad);
    auto r = DataBlock::check(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().tag(), c.tag) << r.error().debug();
  }
}

TEST(DataBlock, MutatedPayloadsNeverReadOutside) {
  // Whatever a byte flip does: check refuses it, or every lookup runs without a stop.
  // Without check, lookups may stop but never read outside the payload (ASan watches).
  std::mt19937_64 rng(7);
  const auto items = random_stream(rng, 30);
  Bytes good;
  encode(items, 4, 1.0f, &good);
  int passed = 0;
  for (int i = 0; i < 1500; ++i) {
    Bytes bad = good;
    // Changes one to three bytes. The XOR value lies between 1 and 255 and is never zero, so a
    // single flip always alters its byte.
    for (int f = 0; f < 1 + int(rng() % 3); ++f) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
    const bool checked = DataBlock::check(bad).ok();
    auto block = DataBlock::open(data_block_of(bad));
    if (!block.ok()) {
      // The check must be at least as strict as open: a payload that cannot even be opened may not
      // have passed it.
      EXPECT_FALSE(checked);
      continue;
    }
    // Goes through the ways of reading a block: both forward steps, the backward one, point reads,
    // and a seek with both bounds. The lookups use the undamaged keys, so they also search a
    // payload that may no longer contain them.
    auto run = [&] {
      auto it = block->iter();
      while (auto p = it.next()) (void)it.materialize(*p);
      auto into = block->iter();
      for (ParsedItem p; into.next_into(p);) (void)into.materialize(p);
      auto back = block->iter();
      while (auto p = back.next_back()) (void)back.materialize(*p);
      for (const auto& v : items) {
        (void)block->point_read(v.user_key(), kMaxSeqno);
        auto s = block->iter();
        s.seek(v.user_key());
        s.seek_upper(v.user_key());
        while (s.next()) {
        }
      }
    };
    if (checked) {
      ++passed;
      EXPECT_NO_THROW(run());
    } else {
      // Without a passed check a Stop is an accepted outcome. Another kind of exception is not
      // caught here and fails the test.
      try {
        run();
      } catch (const base::Stop&) {
      }
    }
  }
  // Makes sure that some damaged payloads did pass the check, or the stricter branch above would
  // never have run.
  EXPECT_GT(passed, 0);
}

}  // namespace table_data_block_test
}  // namespace tavek::tree::table
