/*
 * Translates keyspace options between their in-memory form, the records that persist them and the
 * tree configuration built from them. Encoding joins small byte writers through one lambda that
 * prefixes the keyspace id; decoding fetches one record at a time and checks the length before it
 * consumes bytes. The two halves must change together, since only matching key strings and byte
 * layouts connect them. Bad input ends in two ways: a reader that runs out of bytes or meets a bad
 * compression byte returns an error, while a missing record or unknown tag stops. The order of
 * reads decides which failure surfaces first.
 */
#include "tavek/keyspace/options.h"

#include <bit>
#include <string>

#include "base/stop.h"
#include "base/utf8.h"
#include "tavek/keyspace/meta_keyspace.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/compaction/leveled.h"

namespace tavek {

namespace {

using tree::table::FilterPolicyEntry;
namespace compaction = tree::compaction;

// The encoder accepts a strategy only if its get_name equals one of these texts, and the decoder
// picks the class to build by the same comparison. Changing a text here would make records stored
// under the old one undecodable.
constexpr std::string_view kLeveled = "LeveledCompaction";
constexpr std::string_view kFifo = "FifoCompaction";

// ---- encoding ----

base::Bytes one_byte(uint8_t b) { return base::Bytes{b}; }
base::Bytes flag(bool b) { return one_byte(b ? 1 : 0); }
// For example 67108864, which is 0x04000000, becomes 00 00 00 04 00 00 00 00.
base::Bytes u64_le(uint64_t v) {
  base::Bytes out(8);
  base::store_le64(out.data(), v);
  return out;
}
base::Bytes u32_le(uint32_t v) {
  base::Bytes out(4);
  base::store_le32(out.data(), v);
  return out;
}
// The float's bit pattern is stored, not a rounded or textual form, so f32() in the reader gets
// back the same bits.
void append_f32(base::Bytes& out, float f) { base::append_le32(out, std::bit_cast<uint32_t>(f)); }
base::Bytes f32_le(float f) { return u32_le(std::bit_cast<uint32_t>(f)); }

// One count byte (the length truncated to a byte; lists never exceed 255 entries), then each
// entry as `put` writes it.
template <typename Entry, typename Put>
base::Bytes list(const std::vector<Entry>& entries, Put put) {
  // Braces make a one-element value holding the count; parentheses would ask for that many bytes
  // instead, as in u64_le.
  base::Bytes out{uint8_t(entries.size())};
  for (const Entry& e : entries) put(out, e);
  return out;
}
base::Bytes byte_list(const std::vector<uint8_t>& entries) {
  return list(entries, [](base::Bytes& out, uint8_t b) { out.push_back(b); });
}
// Any nonzero entry is written as 1 because read_flag_list takes only 1 as true: an entry of 2
// stored unchanged would come back false.
base::Bytes flag_list(const std::vector<uint8_t>& entries) {
  return list(entries, [](base::Bytes& out, uint8_t b) { out.push_back(b != 0 ? 1 : 0); });
}
base::Bytes f32_list(const std::vector<float>& entries) { return list(entries, append_f32); }
base::Bytes u32_list(const std::vector<uint32_t>& entries) { return list(entries, base::append_le32); }
// The default policy, a false-positive rate of 0.0001 and then 10 bits per key, takes 13 bytes:
// the count 02, then 01 01 and four float bytes, then 01 00 and 00 00 20 41 for 10.0.
base::Bytes filter_list(const std::vector<FilterPolicyEntry>& entries) {
  return list(entries, [](base::Bytes& out, const FilterPolicyEntry& e) {
    // An entry without a filter is one byte long and the others are six, so a reader can find the
    // next entry only by branching on this first byte.
    if (e.tag == FilterPolicyEntry::None) {
      out.push_back(0);
      return;
    }
    out.push_back(1);
    out.push_back(e.tag == FilterPolicyEntry::FalsePositiveRate ? 1 : 0);
    append_f32(out, e.param);
  });
}

// ---- decoding ----

TavekError short_value() {
  // Every short read goes through this one builder, so its error has the Io kind. read_compression
  // depends on that when it unwraps the error.
  return TavekError(base::fs::IoError::unexpected_eof("failed to fill whole buffer"));
}

// Reads a value front to back; every read past its end is a short value.
class ValueReader {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  explicit ValueReader(base::ByteView in) : in_(in) {}

  size_t left() const { return in_.size(); }
  TavekResult<uint8_t> u8() {
    if (in_.empty()) return short_value();
    const uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  TavekResult<uint32_t> u32() {
    // The length is tested before the view moves, so a failed read consumes nothing.
    if (in_.size() < 4) return short_value();
    const uint32_t v = base::load_le32(in_.data());
    in_ = in_.subspan(4);
    return v;
  }
  TavekResult<uint64_t> u64() {
    if (in_.size() < 8) return short_value();
    const uint64_t v = base::load_le64(in_.data());
    in_ = in_.subspan(8);
    return v;
  }
  TavekResult<float> f32() { return std::bit_cast<float>(QV_TRY(u32())); }

 private:
  base::ByteView in_;
};

// A per-level list: its count byte, then that many entries read by `entry`. An empty list
// cannot become a policy.
template <typename Entry, typename Read>
TavekResult<std::vector<Entry>> read_list(base::ByteView value, Read entry, bool allow_empty = false) {
  ValueReader r(value);
  // The bytes 02 0A 10 read as the u8 entries 10 and 16; with a count of 03 the third read would
  // fail as a short value. Bytes after the last counted entry are ignored.
  const uint8_t count = QV_TRY(r.u8());
  std::vector<Entry> out;
  out.reserve(count);
  // A count of 255 still ends the loop: i reaches 255 and fails the test before it could wrap to
  // 0.
  for (uint8_t i = 0; i < count; ++i) out.push_back(QV_TRY(entry(r)));
  // A zero count stops instead of returning an error, unless the caller allows it, as
  // read_strategy does for the level ratios.
  if (!allow_empty) QV_CHECK(!out.empty(), "policy should not be empty");
  return out;
}
TavekResult<std::vector<uint8_t>> read_u8_list(base::ByteView v) {
  return read_list<uint8_t>(v, [](ValueReader& r) { return r.u8(); });
}
TavekResult<std::vector<uint32_t>> read_u32_list(base::ByteView v) {
  return read_list<uint32_t>(v, [](ValueReader& r) { return r.u32(); });
}
TavekResult<std::vector<float>> read_f32_list(base::ByteView v, bool allow_empty = false) {
  return read_list<float>(v, [](ValueReader& r) { return r.f32(); }, allow_empty);
}

// A compression byte; its failures are the tree's, as the tree reports a stored compression.
TavekResult<uint8_t> read_compression(ValueReader& r) {
  auto b = r.u8();
  // The unchecked get relies on u8 failing only with the Io kind; the inner error is then
  // rewrapped as a tree error.
  if (!b.ok()) return TavekError(tree::LsmTreeError(b.error().get<TavekError::Io>()->error));
  // The byte is validated here but returned raw, so a caller may cast it to CompressionType
  // without another check.
  if (!tree::compression_from_byte(*b)) return TavekError(tree::LsmTreeError::InvalidTag{"CompressionType", *b});
  return *b;
}
TavekResult<std::vector<uint8_t>> read_compression_list(base::ByteView v) {
  // The count is read once ahead of time only to give a missing count byte the tree's error kind;
  // read_list alone would return a plain Io error. read_list then starts again from the first
  // byte.
  auto count = ValueReader(v).u8();
  if (!count.ok()) return TavekError(tree::LsmTreeError(count.error().get<TavekError::Io>()->error));
  return read_list<uint8_t>(v, read_compression);
}

// Flags: an entry is true exactly when it is 1. A list shorter than its count cannot be.
std::vector<uint8_t> read_flag_list(base::ByteView v) {
  // Emptiness is tested first, because size() - 1 on an empty value would wrap to a huge number
  // and v[0] would not exist. For 02 01 00 the test is 2 >= 2 and passes.
  QV_CHECK(!v.empty() && v.size() - 1 >= v[0], "cannot fail");
  std::vector<uint8_t> out;
  // The index is wider than a byte on purpose: with a count of 255, a uint8_t could never exceed
  // the bound and the loop would not end.
  for (size_t i = 1; i <= v[0]; ++i) out.push_back(v[i] == 1 ? 1 : 0);
  QV_CHECK(!out.empty(), "policy should not be empty");
  return out;
}

TavekResult<std::vector<FilterPolicyEntry>> read_filter_list(base::ByteView v) {
  return read_list<FilterPolicyEntry>(v, [](ValueReader& r) -> TavekResult<FilterPolicyEntry> {
    // The tag decides how much follows: 0 ends the entry, 1 is followed by a kind byte and a
    // float. An unknown tag or kind stops at once, since the length of the rest of the entry would
    // be unknown.
    const uint8_t tag = QV_TRY(r.u8());
    if (tag == 0) return FilterPolicyEntry::none();
    if (tag != 1) base::stopf("unknown filter policy tag: {}", tag);
    const uint8_t kind = QV_TRY(r.u8());
    if (kind > 1) base::stopf("unknown bloom filter policy type: {}", kind);
    const float param = QV_TRY(r.f32());
    return kind == 0 ? FilterPolicyEntry::bits_per_key(param) : FilterPolicyEntry::false_positive_rate(param);
  });
}

// A one-byte flag: true exactly when the value is the one byte 1 (an empty value is false).
bool read_flag(base::ByteView v) { return v.size() == 1 && v[0] == 1; }

// Binds one keyspace id to the meta keyspace for the length of a decode. It holds a reference, so
// it must not outlive the meta keyspace.
class OptionSource {
 public:
  OptionSource(const MetaKeyspace& meta, uint64_t id) : meta_(meta), id_(id) {}

  TavekResult<std::optional<tree::Slice>> find(std::string_view key) const { return meta_.get_option(id_, key); }
  // A record every keyspace has.
  TavekResult<tree::Slice> require(std::string_view key) const {
    std::optional<tree::Slice> v = QV_TRY(find(key));
    QV_CHECK(v.has_value(), "should exist");
    return std::move(*v);
  }
  // A record that the records read before it call for.
  TavekResult<tree::Slice> defined(std::string_view key) const {
    // Unlike require, the stop message names the key, which tells the maintainer which dependent
    // record is absent.
    std::optional<tree::Slice> v = QV_TRY(find(key));
    if (!v) base::stopf("{} should be defined", key);
    return std::move(*v);
  }

 private:
  const MetaKeyspace& meta_;
  uint64_t id_;
};

// Call this only when the "blob" record exists, since each missing record here stops instead of
// returning an error.
TavekResult<tree::KvSeparationOptions> read_kv_separation(const OptionSource& src) {
  tree::KvSeparationOptions kv;
  kv.age_cutoff = QV_TRY(ValueReader(QV_TRY(src.defined("blob_age_cutoff")).view()).f32());
  {
    // The slice gets a name because the reader only views its bytes, and read_compression needs a
    // reader it can take by reference.
    const tree::Slice v = QV_TRY(src.defined("blob_compression"));
    ValueReader r(v.view());
    // The cast is valid because read_compression has already rejected bytes that name no
    // compression.
    kv.compression = tree::CompressionType(QV_TRY(read_compression(r)));
  }
  kv.file_target_size = QV_TRY(ValueReader(QV_TRY(src.defined("blob_file_target_size")).view()).u64());
  kv.separation_threshold = QV_TRY(ValueReader(QV_TRY(src.defined("blob_separation_threshold")).view()).u32());
  kv.staleness_threshold = QV_TRY(ValueReader(QV_TRY(src.defined("blob_staleness_threshold")).view()).f32());
  return kv;
}

// Rebuilds the strategy from its name and then only from the records that name calls for, so
// leftover settings of the other strategy would not be looked at.
TavekResult<std::shared_ptr<const compaction::CompactionStrategy>> read_strategy(const OptionSource& src) {
  std::optional<tree::Slice> name = QV_TRY(src.find("compaction_strategy"));
  QV_CHECK(name.has_value(), "compaction_strategy should be defined");
  QV_CHECK(base::is_valid_utf8(name->view()), "compaction_strategy should be UTF-8");
  if (name->chars() == kLeveled) {
    const uint8_t l0 = QV_TRY(ValueReader(QV_TRY(src.defined("leveled_l0_threshold")).view()).u8());
    const uint64_t target = QV_TRY(ValueReader(QV_TRY(src.defined("leveled_target_size")).view()).u64());
    // An empty ratio list is accepted here, unlike the block policies, so a strategy configured
    // without ratios can be read back.
    std::vector<float> ratios = QV_TRY(read_f32_list(QV_TRY(src.defined("leveled_level_ratio_policy")).view(), true));
    std::shared_ptr<const compaction::CompactionStrategy> leveled = std::make_shared<compaction::LeveledCompaction>(
        compaction::LeveledCompaction().with_l0_threshold(l0).with_target_size(target).with_level_ratio_policy(
            std::move(ratios)));
    return leveled;
  }
  if (name->chars() == kFifo) {
    const uint64_t limit = QV_TRY(ValueReader(QV_TRY(src.defined("fifo_limit")).view()).u64());
    std::optional<uint64_t> ttl;
    // The seconds record is read only when the flag is true; otherwise ttl stays empty and that
    // record may hold anything.
    if (read_flag(QV_TRY(src.defined("fifo_ttl")).view()))
      ttl = QV_TRY(ValueReader(QV_TRY(src.defined("fifo_ttl_seconds")).view()).u64());
    std::shared_ptr<const compaction::CompactionStrategy> fifo = std::make_shared<compaction::FifoCompaction>(limit, ttl);
    return fifo;
  }
  base::stopf("Invalid/unsupported compaction strategy: {}", name->chars());
}

}  // namespace

// Sets the two members that have no default in the class definition; the others take theirs from
// there.
KeyspaceCreateOptions::KeyspaceCreateOptions()
    : filter_policy{FilterPolicyEntry::false_positive_rate(0.0001f), FilterPolicyEntry::bits_per_key(10.0f)},
      compaction_strategy(std::make_shared<compaction::LeveledCompaction>()) {}

OptionRecords encode_keyspace_options(const KeyspaceCreateOptions& o, uint64_t id) {
  // The strategy pointer is dereferenced without a test, so it must not be null.
  const compaction::CompactionStrategy& strategy = *o.compaction_strategy;
  const std::string_view name = strategy.get_name();
  OptionRecords out;
  // Each key is prefixed with the keyspace id here, so callers below pass only the bare option
  // key.
  auto add = [&](std::string_view key, base::Bytes value) {
    out.emplace_back(MetaKeyspace::option_key(id, key), std::move(value));
  };
  add("compaction_strategy", base::Bytes(name.begin(), name.end()));
  add("data_block_compression_policy", byte_list(o.data_block_compression_policy.entries()));
  add("data_block_hash_ratio_policy", f32_list(o.data_block_hash_ratio_policy.entries()));
  add("data_block_restart_interval_policy", byte_list(o.data_block_restart_interval_policy.entries()));
  add("data_block_size_policy", u32_list(o.data_block_size_policy.entries()));
  add("expect_point_read_hits", flag(o.expect_point_read_hits));
  add("filter_block_partitioning_policy", flag_list(o.filter_block_partitioning_policy.entries()));
  add("filter_block_pinning_policy", flag_list(o.filter_block_pinning_policy.entries()));
  add("filter_policy", filter_list(o.filter_policy.entries()));
  add("index_block_compression_policy", byte_list(o.index_block_compression_policy.entries()));
  add("index_block_partitioning_policy", flag_list(o.index_block_partitioning_policy.entries()));
  add("index_block_pinning_policy", flag_list(o.index_block_pinning_policy.entries()));
  add("index_block_restart_interval_policy", byte_list(o.index_block_restart_interval_policy.entries()));
  add("level_count", one_byte(o.level_count));
  add("manual_journal_persist", flag(o.manual_journal_persist));
  add("max_memtable_size", u64_le(o.max_memtable_size));
  add("version", one_byte(KeyspaceCreateOptions::kOptionsVersion));

  // Checked before the strategy's own settings are added, so no settings are encoded that
  // read_strategy could not turn back into a strategy.
  if (name != kLeveled && name != kFifo) base::stopf("Invalid/unsupported compaction strategy: {}", name);
  for (auto& [key, value] : strategy.get_config()) {
    QV_CHECK(base::is_valid_utf8(key), "compaction strategy should return UTF-8 key");
    add(base::as_chars(key), std::move(value));
  }

  // Without key-value separation no blob record is written at all, and that absence is what the
  // decoder reads as "off".
  if (const auto& kv = o.kv_separation) {
    add("blob", one_byte(1));
    add("blob_age_cutoff", f32_le(kv->age_cutoff));
    add("blob_compression", one_byte(uint8_t(kv->compression)));
    add("blob_file_target_size", u64_le(kv->file_target_size));
    add("blob_separation_threshold", u32_le(kv->separation_threshold));
    add("blob_staleness_threshold", f32_le(kv->staleness_threshold));
  }
  return out;
}

TavekResult<KeyspaceCreateOptions> decode_keyspace_options(const MetaKeyspace& meta, uint64_t id) {
  using namespace tree::table;
  const OptionSource src(meta, id);
  // Starts from the defaults, so fields that are not assigned below, the level count and the
  // filter factory, keep their default values.
  KeyspaceCreateOptions o;

  // Only the presence of the record counts; its value is not looked at.
  const bool blob = QV_TRY(src.find("blob")).has_value();

  o.data_block_compression_policy =
      CompressionPolicy(QV_TRY(read_compression_list(QV_TRY(src.require("data_block_compression_policy")).view())));
  o.index_block_compression_policy =
      CompressionPolicy(QV_TRY(read_compression_list(QV_TRY(src.require("index_block_compression_policy")).view())));
  o.data_block_size_policy = BlockSizePolicy(QV_TRY(read_u32_list(QV_TRY(src.require("data_block_size_policy")).view())));
  // Flag lists need no error path: read_flag_list either returns a list or stops.
  o.filter_block_partitioning_policy =
      PinningPolicy(read_flag_list(QV_TRY(src.require("filter_block_partitioning_policy")).view()));
  o.index_block_partitioning_policy =
      PinningPolicy(read_flag_list(QV_TRY(src.require("index_block_partitioning_policy")).view()));
  o.filter_block_pinning_policy = PinningPolicy(read_flag_list(QV_TRY(src.require("filter_block_pinning_policy")).view()));
  o.index_block_pinning_policy = PinningPolicy(read_flag_list(QV_TRY(src.require("index_block_pinning_policy")).view()));
  o.data_block_restart_interval_policy =
      RestartIntervalPolicy(QV_TRY(read_u8_list(QV_TRY(src.require("data_block_restart_interval_policy")).view())));
  o.index_block_restart_interval_policy =
      RestartIntervalPolicy(QV_TRY(read_u8_list(QV_TRY(src.require("index_block_restart_interval_policy")).view())));
  o.data_block_hash_ratio_policy =
      HashRatioPolicy(QV_TRY(read_f32_list(QV_TRY(src.require("data_block_hash_ratio_policy")).view())));
  o.expect_point_read_hits = read_flag(QV_TRY(src.require("expect_point_read_hits")).view());
  o.filter_policy = FilterPolicy(QV_TRY(read_filter_list(QV_TRY(src.require("filter_policy")).view())));

  // A failure in the blob records is reported only once the records after them are read.
  std::optional<TavekResult<tree::KvSeparationOptions>> kv;
  // The result is stored with its error unopened so that the reads below run first. A stop inside
  // read_kv_separation, such as a missing record, still takes effect at once.
  if (blob) kv.emplace(read_kv_separation(src));

  o.compaction_strategy = QV_TRY(read_strategy(src));
  o.manual_journal_persist = read_flag(QV_TRY(src.require("manual_journal_persist")).view());
  o.max_memtable_size = QV_TRY(ValueReader(QV_TRY(src.require("max_memtable_size")).view()).u64());

  // A held blob error is returned here; without a "blob" record kv is empty and kv_separation
  // stays unset.
  if (kv) o.kv_separation = QV_TRY(std::move(*kv));
  return o;
}

// The config is taken by value and moved through the chained setters, so the caller's object is
// used up if it was moved in.
tree::Config apply_keyspace_options(tree::Config config, const KeyspaceCreateOptions& o) {
  tree::Config c = std::move(config)
                       .data_block_size_policy(o.data_block_size_policy)
                       .data_block_compression_policy(o.data_block_compression_policy)
                       .index_block_compression_policy(o.index_block_compression_policy)
                       .data_block_restart_interval_policy(o.data_block_restart_interval_policy)
                       .filter_block_pinning_policy(o.filter_block_pinning_policy)
                       .index_block_pinning_policy(o.index_block_pinning_policy)
                       .data_block_hash_ratio_policy(o.data_block_hash_ratio_policy);
  c.expect_point_read_hits = o.expect_point_read_hits;
  c.kv_separation_options = o.kv_separation;
  c = std::move(c)
          .index_block_partitioning_policy(o.index_block_partitioning_policy)
          .filter_block_partitioning_policy(o.filter_block_partitioning_policy)
          .filter_policy(o.filter_policy);
  // Without a factory the call is skipped, which leaves whatever the incoming config already had.
  if (o.compaction_filter_factory) c = std::move(c).compaction_filter_factory(o.compaction_filter_factory);
  return c;
}

}  // namespace tavek
