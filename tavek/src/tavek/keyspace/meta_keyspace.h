// MetaKeyspace: keyspace 0 of a database, the tree in "keyspaces/0" that records, for every
// other keyspace, its name and its options, so that a reopened database configures each
// keyspace exactly as it was created. Records are written once, when a keyspace is created,
// and never rewritten or removed.
//
// Records (ids big-endian, so that one keyspace's records are adjacent and sort by id first):
//   name record    'n' (6E) + id (8 bytes)              -> the keyspace's name, UTF-8
//   option record  'c' (63) + id (8 bytes) + option key -> the option's value
//                  (tavek/keyspace/options.h)
// Every read is at the newest state (sequence number 2^64 - 1).
//
// Thread-safe: reads run on any thread; writes are serialised by the keyspace map's write lock,
// which their callers hold. Log target "tavek::meta_keyspace".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "tavek/config.h"
#include "tavek/error.h"
#include "tavek/shared.h"
#include "tavek/tree/config.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/tree.h"

namespace tavek {

class MetaKeyspace {
 public:
  static constexpr uint8_t kNameRecordTag = 'n';
  static constexpr uint8_t kOptionRecordTag = 'c';
  // The meta keyspace's folder inside "keyspaces".
  static constexpr std::string_view kFolderName = "0";

  // The configuration of the meta keyspace's tree, the same at creation and recovery: the
  // folder "keyspaces/0" of the database folder, the database's two counters, its block cache
  // and table of open files, point-read hits expected, and fixed per-level lists (data blocks
  // of 4096 bytes, hash ratio 8.0, restart interval 1, no compression; index blocks not
  // compressed; bloom filters at false-positive rates 0.0001, then 0.01).
  static tree::Config tree_config(const DatabaseConfig& config, tree::SequenceNumberCounter seqno,
                                  tree::SequenceNumberCounter visible_seqno);

  // The meta keyspace over its opened tree, the database's keyspace map and its two counters.
  MetaKeyspace(tree::Tree tree, SharedKeyspaceMap keyspaces, tree::SequenceNumberCounter seqno,
               tree::SequenceNumberCounter visible_seqno);

  // 'n' + id: the key of a keyspace's name record.
  static base::Bytes name_key(uint64_t id);
  // 'c' + id + `option_key`: the key of one of a keyspace's option records.
  static base::Bytes option_key(uint64_t id, std::string_view option_key);

  // The name recorded for keyspace `id`; nothing without a name record.
  // Error: the tree's read error. Stops: "should be utf-8" for a name that is not UTF-8.
  TavekResult<std::optional<std::string>> name_of(uint64_t id) const;
  // Every name record: (id, name) by ascending id. One name may be recorded under several ids.
  // Error: the tree's read error. Stops: "should be utf-8" for a name that is not UTF-8.
  TavekResult<std::vector<std::pair<uint64_t, std::string>>> names() const;
  // The value of one option record of keyspace `id`; nothing when there is none.
  // Error: the tree's read error.
  TavekResult<std::optional<tree::Slice>> get_option(uint64_t id, std::string_view option_key) const;

  // Records a new keyspace and registers it: its option records (tavek/keyspace/options.h)
  // and its name record, sorted by key, are ingested into the meta tree as one new table
  // (past the journal and the memtables); then `keyspace` goes into the keyspace map under
  // `name` through `map`, the map's held write guard, which is released on return; then the
  // maintenance runs (a failure is WARN "Meta keyspace maintenance failed: {error:?}" and the
  // keyspace stays registered).
  // Error: the ingestion's (starting, writing or finishing it), as Storage; nothing is
  // registered then.
  TavekResult<void> persist_keyspace(uint64_t id, std::string_view name, std::shared_ptr<Keyspace> keyspace,
                                     tree::PoisonRwLock<KeyspaceMap>::WriteGuard map) const;

  // Compacts the meta tree once with a leveled strategy of level-0 threshold 2, target table
  // size 64 MiB and level ratios [20.0], at watermark 0. Error: the tree's, as Storage.
  TavekResult<void> maintenance() const;

  const tree::Tree& tree() const { return tree_; }
  const SharedKeyspaceMap& keyspaces() const { return keyspaces_; }

 private:
  tree::Tree tree_;
  SharedKeyspaceMap keyspaces_;
  tree::SequenceNumberCounter seqno_;
  tree::SequenceNumberCounter visible_seqno_;
};

}  // namespace tavek
