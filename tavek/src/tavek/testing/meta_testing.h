// Test helper of the keyspace suites: a meta keyspace over a tree in "/db/keyspaces/0" of an
// in-memory file system, whose records tests write straight into the tree's memtable.
#pragma once

#include <string>
#include <string_view>

#include "base/fs/fault_file_system.h"
#include "tavek/config.h"
#include "tavek/keyspace/meta_keyspace.h"
#include "tavek/keyspace/options.h"
#include "tavek/tree/tree.h"

namespace tavek::testing {

// Bytes from hex pairs, blanks ignored: "63 00 01" -> {0x63, 0x00, 0x01}.
inline base::Bytes hex(std::string_view text) {
  base::Bytes out;
  int half = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(uint8_t(half << 4 | v));
      half = -1;
    }
  }
  return out;
}

struct MetaEnv {
  MetaEnv()
      : config("/db"),
        meta(tree::Tree::open(fs, MetaKeyspace::tree_config(config, seqno, visible_seqno)).value(),
             std::make_shared<tree::PoisonRwLock<KeyspaceMap>>(), seqno, visible_seqno) {}

  // Writes one record into the meta tree's memtable.
  void put(base::ByteView key, base::ByteView value) { meta.tree().insert(key, value, seqno.next()); }
  void put_option(uint64_t id, std::string_view key, base::ByteView value) {
    put(MetaKeyspace::option_key(id, key), value);
  }
  // Hides a record from point reads.
  void remove_option(uint64_t id, std::string_view key) {
    meta.tree().remove(MetaKeyspace::option_key(id, key), seqno.next());
  }
  void put_records(const OptionRecords& records) {
    for (const auto& [k, v] : records) put(k, v);
  }

  base::fs::FaultFileSystem fs;
  DatabaseConfig config;
  tree::SequenceNumberCounter seqno{0};
  tree::SequenceNumberCounter visible_seqno{0};
  MetaKeyspace meta;
};

}  // namespace tavek::testing
