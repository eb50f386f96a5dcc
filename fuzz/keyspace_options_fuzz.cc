// Reads arbitrary bytes as a database folder's version marker and as the option records of a
// keyspace in the meta keyspace, as recovery reads them. The first byte chooses the records to
// start from (default, FIFO or key-value separating options); the rest is a list of edits, each
// a byte choosing the option key, a length byte (0xFF: the record is removed) and that many
// value bytes. Any input must end in options, an error record or one of the stated consistency
// stops: never another stop, a crash, a leak or undefined behaviour. Options that decode encode
// to records that decode to the same options again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "tavek/folder.h"
#include "tavek/keyspace/meta_keyspace.h"
#include "tavek/keyspace/options.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/tree.h"

namespace {

using tavek::KeyspaceCreateOptions;
using tavek::MetaKeyspace;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kKeys[] = {
    "compaction_strategy", "data_block_compression_policy", "data_block_hash_ratio_policy",
    "data_block_restart_interval_policy", "data_block_size_policy", "expect_point_read_hits",
    "filter_block_partitioning_policy", "filter_block_pinning_policy", "filter_policy",
    "index_block_compression_policy", "index_block_partitioning_policy", "index_block_pinning_policy",
    "index_block_restart_interval_policy", "level_count", "manual_journal_persist", "max_memtable_size", "version",
    "leveled_l0_threshold", "leveled_target_size", "leveled_level_ratio_policy", "fifo_limit", "fifo_ttl",
    "fifo_ttl_seconds", "blob", "blob_age_cutoff", "blob_compression", "blob_file_target_size",
    "blob_separation_threshold", "blob_staleness_threshold",
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The stops decoding states for inconsistent records.
bool is_stated_stop(std::string_view m) {
  return m == "should exist" || m.ends_with(" should be defined") || m == "compaction_strategy should be UTF-8" ||
         m.starts_with("Invalid/unsupported compaction strategy: ") || m == "cannot fail" ||
         m == "policy should not be empty" || m.starts_with("unknown filter policy tag: ") ||
         m.starts_with("unknown bloom filter policy type: ");
}

struct Meta {
  Meta()
      : config("/db"),
        meta(tavek::tree::Tree::open(fs, MetaKeyspace::tree_config(config, seqno, visible)).value(),
             std::make_shared<tavek::tree::PoisonRwLock<tavek::KeyspaceMap>>(), seqno, visible) {}
  void put(base::ByteView key, base::ByteView value) { meta.tree().insert(key, value, seqno.next()); }
  void put_all(const tavek::OptionRecords& records) {
    for (const auto& [k, v] : records) put(k, v);
  }

  base::fs::FaultFileSystem fs;
  tavek::DatabaseConfig config;
  tavek::tree::SequenceNumberCounter seqno{0};
  tavek::tree::SequenceNumberCounter visible{0};
  MetaKeyspace meta;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView input(data, size);

  // As a version marker: an answer, and the file unchanged.
  {
    base::fs::FaultFileSystem fs;
    check(fs.create_dir("/db").ok());
    {
      auto f = fs.open("/db/version", base::fs::OpenMode::CreateNew).value();
      if (size > 0) check(f->write(input).ok());
    }
    const auto r = tavek::check_version_marker(fs, "/db");
    const bool v3 = size > 3 && input[0] == 'T' && input[1] == 'V' && input[2] == 'K' && input[3] == 3;
    check(r.ok() == v3);
    const base::Bytes after = base::fs::read_file(fs, "/db/version").value();
    check(after == base::Bytes(input.begin(), input.end()));
  }

  // As option records.
  if (size == 0) return 0;
  KeyspaceCreateOptions start;
  if (input[0] % 3 == 1) start.compaction_strategy = std::make_shared<tavek::tree::compaction::FifoCompaction>(9, 3);
  if (input[0] % 3 == 2)
    start.kv_separation =
        tavek::tree::KvSeparationOptions{1 << 20, 64, 0.5f, 0.25f, tavek::tree::CompressionType::Lz4};
  Meta meta;
  meta.put_all(tavek::encode_keyspace_options(start, 1));
  for (size_t at = 1; at + 2 <= size;) {
    const std::string_view key = kKeys[input[at] % kKeyCount];
    const uint8_t len = input[at + 1];
    at += 2;
    if (len == 0xFF) {
      meta.meta.tree().remove(MetaKeyspace::option_key(1, key), meta.seqno.next());
      continue;
    }
    const size_t n = std::min<size_t>(len, size - at);
    meta.put(MetaKeyspace::option_key(1, key), input.subspan(at, n));
    at += n;
  }

  try {
    auto decoded = tavek::decode_keyspace_options(meta.meta, 1);
    if (!decoded.ok()) return 0;
    (void)tavek::apply_keyspace_options(
        tavek::tree::Config("/db/keyspaces/1", tavek::tree::SequenceNumberCounter(),
                            tavek::tree::SequenceNumberCounter()),
        *decoded);
    // What decodes, encodes to records that decode to the same records again.
    const tavek::OptionRecords encoded = tavek::encode_keyspace_options(*decoded, 1);
    Meta again;
    again.put_all(encoded);
    auto redecoded = tavek::decode_keyspace_options(again.meta, 1);
    check(redecoded.ok());
    check(tavek::encode_keyspace_options(*redecoded, 1) == encoded);
  } catch (const base::Stop& s) {
    check(is_stated_stop(s.message()));
  }
  return 0;
}
