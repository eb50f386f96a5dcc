/*
 * Checks how the options of a keyspace become records of the meta keyspace, how they are read
 * back, and how they reach a tree's config. Encoding tests inspect the records directly; decoding
 * tests store encoded records in a MetaEnv, often edit a few, and decode them from there. Two
 * describe() overloads turn records and decoded options into text, so expectations are plain
 * strings built on the shared defaults. Bad input ends in one of two ways: as a returned error,
 * such as for a value cut short, or as a stop, such as for a required record that is missing.
 */
#include "tavek/keyspace/options.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/testing/meta_testing.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/compaction/major.h"

namespace tavek {
namespace keyspace_options_test {

using testing::hex;
using testing::MetaEnv;
using tree::table::FilterPolicyEntry;
namespace compaction = tree::compaction;

// What a value that ends before its field is complete decodes to. The path is empty because the
// bytes come from a record and not from a file.
const char* const kEof = "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })";

// "option key = hex value" for each record of keyspace `id`, checking the record key's prefix.
std::vector<std::string> describe(const OptionRecords& records, uint64_t id) {
  std::vector<std::string> out;
  // With an empty option name the key is just the tag and the id, nine bytes, which is what the
  // records of one keyspace have in common.
  const base::Bytes prefix = MetaKeyspace::option_key(id, "");
  for (const auto& [key, value] : records) {
    // std::equal reads prefix.size() bytes of the key without a bounds check of its own, so a
    // record key must have at least nine bytes.
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), key.begin())) << base::to_hex(key);
    out.push_back(std::string(base::as_chars(key).substr(prefix.size())) + " = " + base::to_hex(value));
  }
  return out;
}

// The first 17 records are in name order and present whatever the strategy; the strategy's own
// follow "version". A list is a count byte and its entries, numbers little-endian: 020a10 is the
// two entries 10 and 16, 0100100000 the one entry 4096. In the filter policy, 02 announces two
// entries: 01 01 17b7d138 is a false positive rate of 0.0001, and 01 00 00002041 is 10 bits per
// key.
const std::vector<std::string> kDefaultRecords = {
    "compaction_strategy = " + base::to_hex(base::as_bytes("LeveledCompaction")),
    "data_block_compression_policy = 03000001",
    "data_block_hash_ratio_policy = 0100000000",
    "data_block_restart_interval_policy = 020a10",
    "data_block_size_policy = 0100100000",
    "expect_point_read_hits = 00",
    "filter_block_partitioning_policy = 0400000001",
    "filter_block_pinning_policy = 020100",
    "filter_policy = 02010117b7d138010000002041",
    "index_block_compression_policy = 0100",
    "index_block_partitioning_policy = 0400000001",
    "index_block_pinning_policy = 03010100",
    "index_block_restart_interval_policy = 0101",
    "level_count = 07",
    "manual_journal_persist = 00",
    "max_memtable_size = 0000000400000000",
    "version = 03",
    "leveled_l0_threshold = 04",
    "leveled_target_size = 0000000400000000",
    "leveled_level_ratio_policy = 0100002041",
};

TEST(KeyspaceOptions, DefaultsEncodeToTwentyRecords) {
  const OptionRecords records = encode_keyspace_options(KeyspaceCreateOptions(), 1);
  EXPECT_EQ(describe(records, 1), kDefaultRecords);
  // The record key of "version" of keyspace 1, whole.
  EXPECT_EQ(base::to_hex(records[16].first), "63000000000000000176657273696f6e");

  // Sorted with the name record, the option records run from "compaction_strategy" to
  // "version", then the name record; keyspace 1's records all sort before keyspace 2's.
  OptionRecords all = records;
  all.emplace_back(MetaKeyspace::name_key(1), base::Bytes{'i', 't', 'e', 'm', 's'});
  for (auto& r : encode_keyspace_options(KeyspaceCreateOptions(), 2)) all.push_back(std::move(r));
  all.emplace_back(MetaKeyspace::name_key(2), base::Bytes{'x'});
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Two keyspaces with 20 option records and one name record each make 42. Indexes 0 to 19 are the
  // options of keyspace 1, 20 to 39 those of keyspace 2, and the two names come last because of
  // their higher tag.
  ASSERT_EQ(all.size(), 42u);
  EXPECT_EQ(base::to_hex(all[0].first), "630000000000000001" + base::to_hex(base::as_bytes("compaction_strategy")));
  EXPECT_EQ(base::to_hex(all[19].first), "63000000000000000176657273696f6e");
  EXPECT_EQ(base::to_hex(all[20].first), "630000000000000002" + base::to_hex(base::as_bytes("compaction_strategy")));
  EXPECT_EQ(base::to_hex(all[40].first), "6e0000000000000001");
  EXPECT_EQ(base::to_hex(all[41].first), "6e0000000000000002");
}

TEST(KeyspaceOptions, StrategyAndSeparationRecords) {
  struct Case {
    const char* name;
    std::function<void(KeyspaceCreateOptions&)> set;
    std::vector<std::string> tail;  // the records after "version"
  };
  // Expected values are little-endian: the limit 1000 is 0x3E8 and so e803 padded to eight bytes,
  // and 60 seconds is 3c.
  const Case cases[] = {
      {"fifo with ttl",
       [](KeyspaceCreateOptions& o) { o.compaction_strategy = std::make_shared<compaction::FifoCompaction>(1000, 60); },
       {"fifo_limit = e803000000000000", "fifo_ttl = 01", "fifo_ttl_seconds = 3c00000000000000"}},
      {"fifo without ttl",
       [](KeyspaceCreateOptions& o) {
         // Without a ttl the seconds record is still written, as zero, so "fifo_ttl" is what tells
         // no ttl from a ttl of 0.
         o.compaction_strategy = std::make_shared<compaction::FifoCompaction>(7, std::nullopt);
       },
       {"fifo_limit = 0700000000000000", "fifo_ttl = 00", "fifo_ttl_seconds = 0000000000000000"}},
      {"leveled with two ratios",
       [](KeyspaceCreateOptions& o) {
         // The ratios encode as the count 02, then 0000a041 for 20.0 and 0000003f for 0.5.
         o.compaction_strategy = std::make_shared<compaction::LeveledCompaction>(
             compaction::LeveledCompaction().with_l0_threshold(2).with_target_size(1).with_level_ratio_policy(
                 {20.0f, 0.5f}));
       },
       {"leveled_l0_threshold = 02", "leveled_target_size = 0100000000000000",
        "leveled_level_ratio_policy = 020000a0410000003f"}},
      {"key-value separation",
       [](KeyspaceCreateOptions& o) {
         // In order: file target size, separation threshold, staleness threshold, age cutoff,
         // compression. The records come sorted by name instead, after those of the strategy. The
         // target size takes eight bytes and the separation threshold four, and 0.25 is stored as
         // 0000803e.
         o.kv_separation = tree::KvSeparationOptions{1 << 20, 4096, 0.25f, 0.5f, tree::CompressionType::Lz4};
       },
       {"leveled_l0_threshold = 04", "leveled_target_size = 0000000400000000",
        "leveled_level_ratio_policy = 0100002041", "blob = 01", "blob_age_cutoff = 0000003f", "blob_compression = 01",
        "blob_file_target_size = 0000100000000000", "blob_separation_threshold = 00100000",
        "blob_staleness_threshold = 0000803e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyspaceCreateOptions o;
    c.set(o);
    std::vector<std::string> got = describe(encode_keyspace_options(o, 9), 9);
    // The 17 records up to "version" do not depend on the case. The size must be asserted first,
    // since the iterators below step 17 places into the vector.
    ASSERT_EQ(got.size(), 17 + c.tail.size());
    EXPECT_EQ(got[0], "compaction_strategy = " + base::to_hex(base::as_bytes(o.compaction_strategy->get_name())));
    EXPECT_EQ(std::vector<std::string>(got.begin() + 17, got.end()), c.tail);
  }
}

TEST(KeyspaceOptions, ListsAndFlagsEncode) {
  KeyspaceCreateOptions o;
  // An entry without a filter is the single byte 00, while a bloom entry takes six: 01, its type
  // and a four-byte float. That gives 02, 00, then 01 00 0000c03f for 1.5 bits per key.
  o.filter_policy = tree::table::FilterPolicy{FilterPolicyEntry::none(), FilterPolicyEntry::bits_per_key(1.5f)};
  o.index_block_pinning_policy = tree::table::PinningPolicy{2, 0};  // any non-zero flag is stored as 1
  o.expect_point_read_hits = true;
  o.manual_journal_persist = true;
  // Eight different bytes show the byte order, since the stored value must read exactly backwards.
  o.max_memtable_size = 0x0102030405060708;
  o.level_count = 5;
  o.data_block_size_policy = tree::table::BlockSizePolicy{1, 0xAABBCCDD};
  const std::vector<std::string> got = describe(encode_keyspace_options(o, 3), 3);
  // The indexes into `got` are the positions in kDefaultRecords, so a new option among the first
  // 17 would shift them.
  EXPECT_EQ(got[4], "data_block_size_policy = 0201000000ddccbbaa");
  EXPECT_EQ(got[5], "expect_point_read_hits = 01");
  EXPECT_EQ(got[8], "filter_policy = 020001000000c03f");
  EXPECT_EQ(got[11], "index_block_pinning_policy = 020100");
  EXPECT_EQ(got[13], "level_count = 05");
  EXPECT_EQ(got[14], "manual_journal_persist = 01");
  EXPECT_EQ(got[15], "max_memtable_size = 0807060504030201");
}

// A strategy with a name and config of the test's choosing, which lets a test hand the encoder
// config keys that the real strategies do not produce.
class NamedStrategy final : public compaction::CompactionStrategy {
 public:
  NamedStrategy(std::string name, compaction::StrategyConfig config) : name_(std::move(name)), config_(std::move(config)) {}
  std::string_view get_name() const override { return name_; }
  compaction::StrategyConfig get_config() const override { return config_; }
  compaction::Choice choose(const tree::version::Version&, const tree::Config&,
                            const compaction::CompactionState&) const override {
    // Encoding asks for the name and the config, so the choice of a compaction plays no part here.
    return compaction::Choice::DoNothing{};
  }

 private:
  std::string name_;
  compaction::StrategyConfig config_;
};

TEST(KeyspaceOptions, EncodingStopsOnForeignStrategies) {
  KeyspaceCreateOptions o;
  // A real strategy of the tree, but not one that can be persisted: the encoder knows the leveled
  // and the fifo one.
  o.compaction_strategy = std::make_shared<compaction::MajorCompaction>(100);
  EXPECT_EQ(stop_message([&] { encode_keyspace_options(o, 1); }),
            "Invalid/unsupported compaction strategy: MajorCompaction");
  // The name is an accepted one, so the stop must come from the config key, whose first byte FF
  // cannot occur in UTF-8.
  o.compaction_strategy = std::make_shared<NamedStrategy>(
      "LeveledCompaction", compaction::StrategyConfig{{base::Bytes{0xFF, 'k'}, base::Bytes{1}}});
  EXPECT_EQ(stop_message([&] { encode_keyspace_options(o, 1); }), "compaction strategy should return UTF-8 key");
}

// What decoding yields, in a form tests compare: the persisted fields.
std::string describe(const KeyspaceCreateOptions& o) {
  std::string s;
  auto flags = [](const std::vector<uint8_t>& v) {
    std::string t;
    // One digit for each entry, without separators, so "001" is a list of three. This is readable
    // because the entries are flags and compression tags below 10.
    for (uint8_t b : v) t += char('0' + b);
    return t;
  };
  s += "dbc=" + flags(o.data_block_compression_policy.entries());
  s += " ibc=" + flags(o.index_block_compression_policy.entries());
  s += " size=";
  // Sizes have several digits, so each entry is closed by a comma; the trailing comma is part of
  // the expected strings.
  for (uint32_t v : o.data_block_size_policy.entries()) s += std::to_string(v) + ",";
  s += " fbpart=" + flags(o.filter_block_partitioning_policy.entries());
  s += " ibpart=" + flags(o.index_block_partitioning_policy.entries());
  s += " fbpin=" + flags(o.filter_block_pinning_policy.entries());
  s += " ibpin=" + flags(o.index_block_pinning_policy.entries());
  s += " dbri=";
  for (uint8_t v : o.data_block_restart_interval_policy.entries()) s += std::to_string(v) + ",";
  s += " ibri=";
  for (uint8_t v : o.index_block_restart_interval_policy.entries()) s += std::to_string(v) + ",";
  s += " hash=";
  for (float v : o.data_block_hash_ratio_policy.entries()) s += fmt::format("{},", v);
  s += " filter=";
  for (const FilterPolicyEntry& e : o.filter_policy.entries())
    s += e.tag == FilterPolicyEntry::None ? std::string("none,")
                                          : fmt::format("{}{},", e.tag == FilterPolicyEntry::BitsPerKey ? "bpk" : "fpr", e.param);
  s += fmt::format(" hits={} manual={} memtable={} levels={}", o.expect_point_read_hits, o.manual_journal_persist,
                   o.max_memtable_size, o.level_count);
  // The strategy is dereferenced unchecked, so the options described must have one.
  const auto& strategy = *o.compaction_strategy;
  s += " strategy=" + std::string(strategy.get_name());
  // The settings are not part of the common interface, hence the casts to the concrete types. They
  // also prove that decoding built the right class and not merely one with the right name.
  if (auto* l = dynamic_cast<const compaction::LeveledCompaction*>(&strategy)) {
    s += fmt::format("({},{},[", l->l0_threshold(), l->target_size());
    for (float r : l->level_ratio_policy()) s += fmt::format("{},", r);
    s += "])";
  } else if (auto* f = dynamic_cast<const compaction::FifoCompaction*>(&strategy)) {
    s += fmt::format("({},{})", f->limit(), f->ttl_seconds() ? std::to_string(*f->ttl_seconds()) : "none");
  }
  if (o.kv_separation) {
    const auto& kv = *o.kv_separation;
    s += fmt::format(" blob({},{},{},{},{})", kv.file_target_size, kv.separation_threshold, kv.staleness_threshold,
                     kv.age_cutoff, uint8_t(kv.compression));
  }
  // Added only when a factory is set, so an expected string without this suffix also says that
  // there is none.
  if (o.compaction_filter_factory) s += " filter-factory";
  return s;
}

// kDefaultRecords as decoded: the record 020a10 shows as "dbri=10,16," and 020100 as "fbpin=10".
// Other tests cut or replace parts of this string by their text, so a change to its wording must
// be followed there.
const std::string kDefaultsDecoded =
    "dbc=001 ibc=0 size=4096, fbpart=0001 ibpart=0001 fbpin=10 ibpin=110 dbri=10,16, ibri=1, hash=0, "
    "filter=fpr0.0001,bpk10, hits=false manual=false memtable=67108864 levels=7 "
    "strategy=LeveledCompaction(4,67108864,[10,])";

TEST(KeyspaceOptions, DecodeReadsBackWhatWasEncoded) {
  struct Case {
    const char* name;
    std::function<void(KeyspaceCreateOptions&)> set;
    std::string decoded;
  };
  // The second case changes the persisted fields together, with lists of other lengths than the
  // defaults, so a value read from the wrong record would show up.
  const Case cases[] = {
      {"defaults", [](KeyspaceCreateOptions&) {}, kDefaultsDecoded},
      {"everything else",
       [](KeyspaceCreateOptions& o) {
         o.data_block_compression_policy = tree::table::CompressionPolicy{1};
         o.index_block_compression_policy = tree::table::CompressionPolicy{1, 0};
         o.data_block_size_policy = tree::table::BlockSizePolicy{512, 65536};
         o.filter_block_partitioning_policy = tree::table::PinningPolicy{1};
         o.index_block_partitioning_policy = tree::table::PinningPolicy{0, 1};
         o.filter_block_pinning_policy = tree::table::PinningPolicy{0};
         o.index_block_pinning_policy = tree::table::PinningPolicy{0, 0, 1};
         o.data_block_restart_interval_policy = tree::table::RestartIntervalPolicy{255};
         o.index_block_restart_interval_policy = tree::table::RestartIntervalPolicy{2, 4};
         // 0.75 and 1.5 are exact in binary, so they print as written after the trip through four
         // bytes.
         o.data_block_hash_ratio_policy = tree::table::HashRatioPolicy{0.75f, 1.5f};
         o.filter_policy = tree::table::FilterPolicy{FilterPolicyEntry::none()};
         o.expect_point_read_hits = true;
         o.manual_journal_persist = true;
         o.max_memtable_size = 1;
         o.level_count = 3;  // not read back
         o.compaction_strategy = std::make_shared<compaction::FifoCompaction>(1000, 60);
         o.kv_separation = tree::KvSeparationOptions{1 << 20, 4096, 0.25f, 0.5f, tree::CompressionType::Lz4};
       },
       "dbc=1 ibc=10 size=512,65536, fbpart=1 ibpart=01 fbpin=0 ibpin=001 dbri=255, ibri=2,4, hash=0.75,1.5, "
       "filter=none, hits=true manual=true memtable=1 levels=7 strategy=FifoCompaction(1000,60) "
       "blob(1048576,4096,0.25,0.5,1)"},
      {"fifo without ttl",
       [](KeyspaceCreateOptions& o) {
         o.compaction_strategy = std::make_shared<compaction::FifoCompaction>(5, std::nullopt);
       },
       kDefaultsDecoded.substr(0, kDefaultsDecoded.find(" strategy=")) + " strategy=FifoCompaction(5,none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case: otherwise records of the case before, such as those of
    // key-value separation, would remain under keyspace 4.
    MetaEnv env;
    KeyspaceCreateOptions o;
    c.set(o);
    env.put_records(encode_keyspace_options(o, 4));
    auto decoded = decode_keyspace_options(env.meta, 4);
    ASSERT_TRUE(decoded.ok()) << decoded.error().debug();
    EXPECT_EQ(describe(*decoded), c.decoded);
  }
}

// One record of the defaults replaced (or removed, for a null value), then decoded.
struct Edit {
  const char* key;
  // An empty string is not a removal: it stores a value of no bytes. nullopt takes the record
  // away.
  std::optional<std::string> value;  // hex
};

// Encodes `base` as keyspace 1 in a fresh environment, applies the edits in order and decodes the
// result. An edit may also add a record that `base` does not produce, such as "fifo_limit" on top
// of the leveled defaults.
TavekResult<KeyspaceCreateOptions> decode_edited(const std::vector<Edit>& edits,
                                                 const KeyspaceCreateOptions& base = KeyspaceCreateOptions()) {
  MetaEnv env;
  env.put_records(encode_keyspace_options(base, 1));
  for (const Edit& e : edits) {
    if (e.value)
      env.put_option(1, e.key, hex(*e.value));
    else
      env.remove_option(1, e.key);
  }
  return decode_keyspace_options(env.meta, 1);
}

TEST(KeyspaceOptions, DecodeValueReadings) {
  struct Case {
    std::vector<Edit> edits;
    std::string decoded;  // the defaults' description with these replacements
  };
  // Replaces the first occurrence of `from`, which must be in the string: if it is not, find gives
  // npos and replace throws.
  auto with = [](std::string from, std::string to) {
    std::string s = kDefaultsDecoded;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // "manual_journal_persist" is true for the single byte 01 and reads as false for 02, 0101 or no
  // bytes. Numbers and lists take the bytes they need and leave the rest, so 01 and seven zero
  // bytes followed by ff is still 1. "level_count" and "version" have no effect on the result. For
  // "blob" it is the presence of the record that counts, so even an empty value turns separation
  // on.
  const Case cases[] = {
      {{{"manual_journal_persist", "02"}}, kDefaultsDecoded},
      {{{"manual_journal_persist", "0101"}}, kDefaultsDecoded},
      {{{"manual_journal_persist", ""}}, kDefaultsDecoded},
      {{{"manual_journal_persist", "01"}}, with("manual=false", "manual=true")},
      {{{"expect_point_read_hits", "01"}}, with("hits=false", "hits=true")},
      {{{"filter_policy", "02 01 01 17 B7 D1 38 01 00 00 00 20 41"}}, kDefaultsDecoded},
      {{{"filter_policy", "01 00"}}, with("filter=fpr0.0001,bpk10,", "filter=none,")},
      {{{"filter_policy", "01 00 ff ff"}}, with("filter=fpr0.0001,bpk10,", "filter=none,")},  // extra bytes ignored
      {{{"level_count", "05"}}, kDefaultsDecoded},
      {{{"version", "09"}}, kDefaultsDecoded},
      {{{"max_memtable_size", "01 00 00 00 00 00 00 00 ff"}}, with("memtable=67108864", "memtable=1")},
      {{{"filter_block_pinning_policy", "03 01 02 01"}}, with("fbpin=10", "fbpin=101")},  // only 1 is true
      {{{"leveled_l0_threshold", "09 ff"}}, with("(4,", "(9,")},
      {{{"leveled_level_ratio_policy", "00"}}, with("[10,]", "[]")},  // the one list that may be empty
      {{{"compaction_strategy", base::to_hex(base::as_bytes("FifoCompaction"))},
        {"fifo_limit", "0a 00 00 00 00 00 00 00"},
        {"fifo_ttl", "00"}},  // "fifo_ttl_seconds" is left unread: there is none
       with(" strategy=LeveledCompaction(4,67108864,[10,])", " strategy=FifoCompaction(10,none)")},
      {{{"compaction_strategy", base::to_hex(base::as_bytes("FifoCompaction"))},
        {"fifo_limit", "0a 00 00 00 00 00 00 00"},
        {"fifo_ttl", "01"},
        {"fifo_ttl_seconds", "05 00 00 00 00 00 00 00"}},
       with(" strategy=LeveledCompaction(4,67108864,[10,])", " strategy=FifoCompaction(10,5)")},
      // Without "blob" the blob records are never read, whatever they hold.
      {{{"blob_age_cutoff", ""}, {"blob_compression", "07"}}, kDefaultsDecoded},
      {{{"blob", ""},
        {"blob_age_cutoff", "00 00 80 3f"},
        {"blob_compression", "00"},
        {"blob_file_target_size", "10 00 00 00 00 00 00 00"},
        {"blob_separation_threshold", "20 00 00 00"},
        {"blob_staleness_threshold", "00 00 00 3f"}},
       kDefaultsDecoded + " blob(16,32,0.5,1,0)"},
  };
  for (const Case& c : cases) {
    // The trace names a case by its first edit, so a case needs at least one.
    SCOPED_TRACE(c.edits.begin()->key + std::string(" = ") + c.edits.begin()->value.value_or("<none>"));
    auto decoded = decode_edited(c.edits);
    ASSERT_TRUE(decoded.ok()) << decoded.error().debug();
    EXPECT_EQ(describe(*decoded), c.decoded);
    // A filter factory is code and has no record, so decoding leaves it unset for the caller to
    // supply.
    EXPECT_EQ(decoded->compaction_filter_factory, nullptr);
  }
}

TEST(KeyspaceOptions, DecodeErrors) {
  // Short compression values report the same end of input, but wrapped as a storage error, unlike
  // the other short values.
  const std::string short_compression = "Storage(" + std::string(kEof) + ")";
  struct Case {
    std::vector<Edit> edits;
    std::string error;
  };
  // The count byte decides how much must follow. "01 00 10 00" announces one four-byte size and
  // has three bytes; "02 00 10 00 00" completes the first of two and has nothing for the second.
  // In "01 01 01 00 00" the bloom entry's float stops after two bytes.
  const Case cases[] = {
      {{{"max_memtable_size", "00 00 00 04 00 00 00"}}, kEof},
      {{{"max_memtable_size", ""}}, kEof},
      {{{"data_block_size_policy", "01 00 10 00"}}, kEof},
      {{{"data_block_size_policy", "02 00 10 00 00"}}, kEof},
      {{{"data_block_restart_interval_policy", ""}}, kEof},
      {{{"data_block_hash_ratio_policy", "01 00 00"}}, kEof},
      {{{"filter_policy", "01 01"}}, kEof},
      {{{"filter_policy", "01 01 01 00 00"}}, kEof},
      {{{"leveled_target_size", "01"}}, kEof},
      {{{"leveled_l0_threshold", ""}}, kEof},
      {{{"leveled_level_ratio_policy", "01 00 00"}}, kEof},
      {{{"data_block_compression_policy", "01 02"}}, "Storage(InvalidTag((\"CompressionType\", 2)))"},
      {{{"index_block_compression_policy", "02 00 ff"}}, "Storage(InvalidTag((\"CompressionType\", 255)))"},
      {{{"data_block_compression_policy", "02 00"}}, short_compression},
      {{{"data_block_compression_policy", ""}}, short_compression},
      {{{"blob", "01"}, {"blob_compression", ""}}, short_compression},
      {{{"blob", "01"}, {"blob_compression", "02"}}, "Storage(InvalidTag((\"CompressionType\", 2)))"},
      {{{"blob", "01"}, {"blob_file_target_size", "00"}}, kEof},
      // The first failing list is the one reported: the compression lists come first.
      {{{"data_block_size_policy", ""}, {"index_block_compression_policy", "01 09"}},
       "Storage(InvalidTag((\"CompressionType\", 9)))"},
  };
  // Starting with separation on keeps the other blob records in place, so an edit of one is
  // reported as an error. With the plain defaults the decoder would stop at the first missing blob
  // record instead.
  KeyspaceCreateOptions with_blob;
  with_blob.kv_separation = tree::KvSeparationOptions{1, 2, 0.5f, 0.5f, tree::CompressionType::None};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits.begin()->key + std::string(" = ") + c.edits.begin()->value.value_or("<none>"));
    auto decoded = decode_edited(c.edits, with_blob);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().debug(), c.error);
  }
}

TEST(KeyspaceOptions, DecodeStops) {
  struct Case {
    std::vector<Edit> edits;
    std::string stop;
  };
  const std::string fifo = base::to_hex(base::as_bytes("FifoCompaction"));
  // Where several records are missing, the first one read is named. The fifo cases therefore add
  // one record at a time: with a limit the stop moves on to "fifo_ttl", and with that set to 01 to
  // "fifo_ttl_seconds". Flag lists that are cut short stop with "cannot fail", where a short size
  // list returns an error, and a count of 00 stops for the four policies tried here.
  const Case cases[] = {
      {{{"data_block_compression_policy", std::nullopt}}, "should exist"},
      {{{"filter_policy", std::nullopt}}, "should exist"},
      {{{"expect_point_read_hits", std::nullopt}}, "should exist"},
      {{{"manual_journal_persist", std::nullopt}}, "should exist"},
      {{{"max_memtable_size", std::nullopt}}, "should exist"},
      {{{"compaction_strategy", std::nullopt}}, "compaction_strategy should be defined"},
      {{{"compaction_strategy", "ff fe"}}, "compaction_strategy should be UTF-8"},
      {{{"compaction_strategy", base::to_hex(base::as_bytes("MajorCompaction"))}},
       "Invalid/unsupported compaction strategy: MajorCompaction"},
      {{{"leveled_target_size", std::nullopt}}, "leveled_target_size should be defined"},
      {{{"compaction_strategy", fifo}}, "fifo_limit should be defined"},
      {{{"compaction_strategy", fifo}, {"fifo_limit", "00 00 00 00 00 00 00 00"}}, "fifo_ttl should be defined"},
      {{{"compaction_strategy", fifo}, {"fifo_limit", "00 00 00 00 00 00 00 00"}, {"fifo_ttl", "01"}},
       "fifo_ttl_seconds should be defined"},
      {{{"blob", "01"}}, "blob_age_cutoff should be defined"},
      {{{"blob", "01"}, {"blob_age_cutoff", "00 00 00 00"}, {"blob_compression", "00"}},
       "blob_file_target_size should be defined"},
      {{{"filter_block_pinning_policy", ""}}, "cannot fail"},
      {{{"index_block_partitioning_policy", "03 01 01"}}, "cannot fail"},
      {{{"index_block_pinning_policy", "00"}}, "policy should not be empty"},
      {{{"data_block_size_policy", "00"}}, "policy should not be empty"},
      {{{"data_block_compression_policy", "00"}}, "policy should not be empty"},
      {{{"filter_policy", "00"}}, "policy should not be empty"},
      {{{"filter_policy", "01 02"}}, "unknown filter policy tag: 2"},
      {{{"filter_policy", "01 01 02 00 00 00 00"}}, "unknown bloom filter policy type: 2"},
      // A short blob record is reported only after the strategy and the journal and memtable
      // records: a missing one of those stops first.
      {{{"blob", "01"}, {"blob_age_cutoff", "00"}, {"max_memtable_size", std::nullopt}}, "should exist"},
      {{{"blob", "01"}, {"blob_age_cutoff", "00"}, {"compaction_strategy", "ff"}},
       "compaction_strategy should be UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits.begin()->key + std::string(" = ") + c.edits.begin()->value.value_or("<none>"));
    EXPECT_EQ(stop_message([&] { (void)decode_edited(c.edits); }), c.stop);
  }
}

// A failed read of the meta tree is returned as it is.
TEST(KeyspaceOptions, DecodeReturnsReadErrors) {
  MetaEnv env;
  env.put_records(encode_keyspace_options(KeyspaceCreateOptions(), 1));
  // The records have to leave the memtable for a table, or decoding would find them in memory and
  // not meet the read fault. A null result would mean that there was nothing to rotate.
  ASSERT_NE(env.meta.tree().rotate_memtable(), nullptr);
  ASSERT_TRUE(env.meta.tree().flush(env.meta.tree().get_flush_lock(), 0).ok());
  // Set after the flush, so that the fault hits decoding and not the preparation.
  env.fs.fail_always(base::fs::FsOp::Read, EIO);
  auto decoded = decode_keyspace_options(env.meta, 1);
  ASSERT_FALSE(decoded.ok());
  // The failure sits two layers deep, a storage error around an I/O error, and the operating
  // system's code must come through both unchanged.
  const tree::LsmTreeError& e = decoded.error().get<TavekError::Storage>()->error;
  EXPECT_EQ(e.get<tree::LsmTreeError::Io>()->error.code(), EIO) << e.debug();
}

// Stands in for a user's factory. The test compares which factory object the config holds, so the
// null filter is of no consequence.
class NoFilterFactory final : public compaction::CompactionFilterFactory {
 public:
  std::string name() const override { return "none"; }
  std::unique_ptr<compaction::CompactionFilter> make_filter(const compaction::CompactionFilterContext&) override {
    return nullptr;
  }
};

TEST(KeyspaceOptions, ApplyToTreeConfig) {
  // Const and used for both applications below, so the second starts from the same config and not
  // from the result of the first.
  const tree::Config base("/db/keyspaces/1", tree::SequenceNumberCounter(), tree::SequenceNumberCounter());
  const tree::Config defaults = apply_keyspace_options(base, KeyspaceCreateOptions());
  using namespace tree::table;
  EXPECT_EQ(defaults.data_block_size_policy(), BlockSizePolicy{4096});
  EXPECT_EQ(defaults.data_block_compression_policy(), (CompressionPolicy{0, 0, 1}));
  EXPECT_EQ(defaults.index_block_compression_policy(), CompressionPolicy{0});
  EXPECT_EQ(defaults.data_block_restart_interval_policy(), (RestartIntervalPolicy{10, 16}));
  EXPECT_EQ(defaults.filter_block_pinning_policy(), (PinningPolicy{1, 0}));
  EXPECT_EQ(defaults.index_block_pinning_policy(), (PinningPolicy{1, 1, 0}));
  EXPECT_EQ(defaults.data_block_hash_ratio_policy(), HashRatioPolicy{0.0f});
  EXPECT_EQ(defaults.index_block_partitioning_policy(), (PinningPolicy{0, 0, 0, 1}));
  EXPECT_EQ(defaults.filter_block_partitioning_policy(), (PinningPolicy{0, 0, 0, 1}));
  EXPECT_EQ(defaults.filter_policy(),
            (FilterPolicy{FilterPolicyEntry::false_positive_rate(0.0001f), FilterPolicyEntry::bits_per_key(10.0f)}));
  EXPECT_FALSE(defaults.expect_point_read_hits);
  EXPECT_FALSE(defaults.kv_separation_options.has_value());
  EXPECT_EQ(defaults.compaction_filter_factory(), nullptr);
  // Persisted but kept by the tree at its own values.
  EXPECT_EQ(defaults.index_block_restart_interval_policy(), base.index_block_restart_interval_policy());
  // Both the default option and the tree have 7 levels, so this alone cannot show that the option
  // is ignored; the second part sets it to 2 for that reason.
  EXPECT_EQ(defaults.level_count(), 7);
  // What the caller set up stays.
  EXPECT_EQ(defaults.path(), base.path());
  EXPECT_EQ(defaults.block_cache(), base.block_cache());

  KeyspaceCreateOptions o;
  o.index_block_restart_interval_policy = RestartIntervalPolicy{7};
  // Differs from the tree's 7, so a copied value would be noticed at the end of the test.
  o.level_count = 2;
  o.expect_point_read_hits = true;
  o.kv_separation = tree::KvSeparationOptions{1, 2, 0.5f, 0.25f, tree::CompressionType::Lz4};
  o.compaction_filter_factory = std::make_shared<NoFilterFactory>();
  const tree::Config applied = apply_keyspace_options(base, o);
  EXPECT_TRUE(applied.expect_point_read_hits);
  // Compared as a whole, so all the separation settings have to arrive, with 0.5 and 0.25 telling
  // the two ratios apart.
  EXPECT_EQ(applied.kv_separation_options, o.kv_separation);
  EXPECT_EQ(applied.compaction_filter_factory(), o.compaction_filter_factory);
  EXPECT_EQ(applied.index_block_restart_interval_policy(), base.index_block_restart_interval_policy());
  EXPECT_EQ(applied.level_count(), 7);
}

}  // namespace keyspace_options_test
}  // namespace tavek
