/*
 * Builds and reads the records that describe the other keyspaces, all kept in one small tree.
 * Lookups compose a binary key and read it directly, while `names` scans the range of the name
 * tag. A new keyspace takes a different path from ordinary writes: its records are ingested as a
 * sorted table, and only after that succeeds does it enter the keyspace map, followed by a
 * compaction. The caller's write guard on the map covers that whole sequence.
 */
#include "tavek/keyspace/meta_keyspace.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/stop.h"
#include "base/utf8.h"
#include "tavek/folder.h"
#include "tavek/keyspace/keyspace.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/ingestion.h"
#include "tavek/tree/read/key_bounds.h"

namespace tavek {

namespace {

constexpr const char* kMetaKeyspaceTarget = "tavek::meta_keyspace";
constexpr uint64_t kNewestRecord = UINT64_MAX;

// Reserves 9 bytes for the tag and the id, plus the suffix. Id 258 under tag 'n' gives 6E 00 00 00
// 00 00 00 01 02. Byte-wise comparison then follows numeric order; in little-endian, 256 would
// sort before 1.
base::Bytes record_key(uint8_t tag, uint64_t id, std::string_view suffix) {
  base::Bytes key;
  key.reserve(9 + suffix.size());
  key.push_back(tag);
  base::append_be64(key, id);
  key.insert(key.end(), suffix.begin(), suffix.end());
  return key;
}

}  // namespace

// These settings are fixed in code because this tree must be opened before any stored option can
// be read from it. Only the path, the cache and the table of open files come from the database's
// configuration.
tree::Config MetaKeyspace::tree_config(const DatabaseConfig& config, tree::SequenceNumberCounter seqno,
                                       tree::SequenceNumberCounter visible_seqno) {
  using namespace tree::table;
  tree::Config c = tree::Config(config.path / kKeyspacesFolderName / kFolderName, std::move(seqno),
                                std::move(visible_seqno))
                       .block_cache(config.cache);
  if (config.descriptor_table) c = std::move(c).descriptor_table(config.descriptor_table);
  c = std::move(c)
          .data_block_size_policy(BlockSizePolicy{4096})
          .data_block_hash_ratio_policy(HashRatioPolicy{8.0f})
          .data_block_compression_policy(CompressionPolicy{uint8_t(tree::CompressionType::None)})
          .data_block_restart_interval_policy(RestartIntervalPolicy{1})
          .index_block_compression_policy(CompressionPolicy{uint8_t(tree::CompressionType::None)})
          .filter_policy(FilterPolicy{FilterPolicyEntry::false_positive_rate(0.0001f),
                                      FilterPolicyEntry::false_positive_rate(0.01f)});
  c.expect_point_read_hits = true;
  return c;
}

MetaKeyspace::MetaKeyspace(tree::Tree tree, SharedKeyspaceMap keyspaces, tree::SequenceNumberCounter seqno,
                           tree::SequenceNumberCounter visible_seqno)
    : tree_(std::move(tree)),
      keyspaces_(std::move(keyspaces)),
      seqno_(std::move(seqno)),
      visible_seqno_(std::move(visible_seqno)) {}

// The empty suffix makes the key exactly 9 bytes long, the length `names` requires.
base::Bytes MetaKeyspace::name_key(uint64_t id) { return record_key(kNameRecordTag, id, {}); }

base::Bytes MetaKeyspace::option_key(uint64_t id, std::string_view option_key) {
  return record_key(kOptionRecordTag, id, option_key);
}

TavekResult<std::optional<std::string>> MetaKeyspace::name_of(uint64_t id) const {
  std::optional<tree::Slice> name = QV_TRY(tree_.get(name_key(id), kNewestRecord));
  // A missing record is a successful empty result, distinct from a read error, which has already
  // been returned above.
  if (!name) return std::optional<std::string>();
  QV_CHECK(base::is_valid_utf8(name->view()), "should be utf-8");
  return std::optional<std::string>(std::string(name->chars()));
}

TavekResult<std::vector<std::pair<uint64_t, std::string>>> MetaKeyspace::names() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  const uint8_t tag = kNameRecordTag;
  // The one-byte prefix 'n' selects the keys from 6E up to, but not including, 6F, so option
  // records, which start with 63, are never visited.
  tree::TreeIter it = tree_.create_range(tree::read::prefix_to_range(base::ByteView(&tag, 1)));
  for (;;) {
    const std::optional<tree::InternalValue> item = QV_TRY(it.next());
    if (!item) return out;
    const base::ByteView key = item->key.user_key.view();
    // Only 'n' + id is a name record; no writer makes another key with this tag.
    if (key.size() != 9) continue;
    QV_CHECK(base::is_valid_utf8(item->value.view()), "should be utf-8");
    // Skips the tag byte and decodes the id from the 8 bytes after it. The length check above
    // guarantees that they are there.
    out.emplace_back(base::load_be64(key.data() + 1), std::string(item->value.chars()));
  }
}

TavekResult<std::optional<tree::Slice>> MetaKeyspace::get_option(uint64_t id, std::string_view option_key) const {
  // The parameter hides the static method of the same name, hence the qualified call.
  return QV_TRY(tree_.get(MetaKeyspace::option_key(id, option_key), kNewestRecord));
}

TavekResult<void> MetaKeyspace::persist_keyspace(uint64_t id, std::string_view name, std::shared_ptr<Keyspace> keyspace,
                                                 tree::PoisonRwLock<KeyspaceMap>::WriteGuard map) const {
  // The options must be encoded before `keyspace` is moved into the map further down.
  OptionRecords records = encode_keyspace_options(keyspace->options(), id);
  records.emplace_back(name_key(id), base::Bytes(name.begin(), name.end()));
  // Puts the records in ascending key order for the ingestion. Tag 'c' (63) sorts before 'n' (6E),
  // so a keyspace's option records come before its name record.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  auto ingestion = QV_TRY(tree::Ingestion::create(tree_));
  for (const auto& [key, value] : records) QV_TRY_VOID(ingestion.write(key, value));
  // An error up to this point returns before the map is touched, so the map never lists a keyspace
  // whose ingestion reported a failure.
  QV_TRY_VOID(std::move(ingestion).finish());

  (*map)[std::string(name)] = std::move(keyspace);
  // The records are ingested and the keyspace is registered by now, so a failed compaction does
  // not undo the creation and is only logged.
  if (auto r = maintenance(); !r.ok())
    QV_WARN(kMetaKeyspaceTarget, "Meta keyspace maintenance failed: {}", r.error().debug());
  return {};
}

TavekResult<void> MetaKeyspace::maintenance() const {
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe. Each new keyspace adds a table by ingestion, and the low level-0 threshold
  // keeps those from piling up.
  static const std::shared_ptr<const tree::compaction::CompactionStrategy> strategy =
      std::make_shared<const tree::compaction::LeveledCompaction>(
          tree::compaction::LeveledCompaction().with_l0_threshold(2).with_level_ratio_policy({20.0f}));
  // Watermark 0 gives up nothing here: records are never rewritten or removed, so there are no
  // superseded versions for a higher one to release.
  QV_TRY_VOID(tree_.compact(strategy, 0));
  return {};
}

}  // namespace tavek
