/*
 * Pins the byte layout of the meta keyspace's record keys, then checks that reading names and
 * options back finds the right records and skips the rest. Most tests write raw records through a
 * MetaEnv and query its `meta`, which shares the environment's tree and sequence numbers. Absent
 * records come back as empty optionals, failed reads as errors, and names that are not UTF-8 stop
 * the program. The last test needs no records and looks at the tree config alone.
 */
#include "tavek/keyspace/meta_keyspace.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/testing/meta_testing.h"

namespace tavek {
namespace keyspace_meta_keyspace_test {

using testing::hex;
using testing::MetaEnv;

// A name key is 6E and an option key 63, then the id in eight bytes; an option key ends with the
// option's name, without a length or terminator. As 63 is below 6E, option records sort before
// name records whatever their ids.
TEST(MetaKeyspace, RecordKeys) {
  EXPECT_EQ(MetaKeyspace::name_key(1), hex("6E 00 00 00 00 00 00 00 01"));
  EXPECT_EQ(MetaKeyspace::name_key(0x0102030405060708), hex("6E 01 02 03 04 05 06 07 08"));
  EXPECT_EQ(MetaKeyspace::option_key(1, "version"), hex("63 00 00 00 00 00 00 00 01 76 65 72 73 69 6F 6E"));
  EXPECT_EQ(MetaKeyspace::option_key(256, ""), hex("63 00 00 00 00 00 00 01 00"));
  // Big-endian ids: the records of keyspace 1 sort before those of keyspace 2 and 256.
  EXPECT_LT(MetaKeyspace::option_key(1, "zzz"), MetaKeyspace::option_key(2, "a"));
  // With little-endian ids, 256 would start 00 01 and 2 would start 02 00, so 256 would sort first
  // and this would fail.
  EXPECT_LT(MetaKeyspace::name_key(2), MetaKeyspace::name_key(256));
}

TEST(MetaKeyspace, NameOf) {
  MetaEnv env;
  EXPECT_EQ(env.meta.name_of(1).value(), std::nullopt);
  env.put(MetaKeyspace::name_key(1), base::as_bytes("items"));
  env.put(MetaKeyspace::name_key(2), base::as_bytes("índex ✓"));
  EXPECT_EQ(env.meta.name_of(1).value(), "items");
  EXPECT_EQ(env.meta.name_of(2).value(), "índex ✓");
  EXPECT_EQ(env.meta.name_of(3).value(), std::nullopt);
  // An option record is not a name.
  env.put_option(3, "", base::as_bytes("x"));
  // The option key written for id 3 has an empty name, so it differs from the name key of 3 in the
  // tag byte alone.
  EXPECT_EQ(env.meta.name_of(3).value(), std::nullopt);
  env.put(MetaKeyspace::name_key(4), hex("66 6f ff"));
  EXPECT_EQ(stop_message([&] { (void)env.meta.name_of(4); }), "should be utf-8");
}

// Every name record by ascending id, a name recorded under two ids twice; option records,
// other keys of the tag and removed names are none.
TEST(MetaKeyspace, Names) {
  using Names = std::vector<std::pair<uint64_t, std::string>>;
  MetaEnv env;
  EXPECT_EQ(env.meta.names().value(), Names{});
  // Written out of id order, so the ascending result must come from the order of the keys.
  env.put(MetaKeyspace::name_key(256), base::as_bytes("index"));
  env.put(MetaKeyspace::name_key(1), base::as_bytes("items"));
  env.put(MetaKeyspace::name_key(2), base::as_bytes("índex ✓"));
  env.put(MetaKeyspace::name_key(7), base::as_bytes("gone"));
  // The removal takes a fresh sequence number so that it is newer than the put it has to hide.
  env.meta.tree().remove(MetaKeyspace::name_key(7), env.seqno.next());
  env.put(MetaKeyspace::name_key(300), base::as_bytes("items"));
  env.put_option(1, "version", hex("03"));
  // These share the tag 6E but carry two and nine bytes after it instead of eight. The long one
  // begins with the whole name key of id 3, so a reader that ignored the extra byte would list a
  // keyspace 3.
  env.put(hex("6E 00 01"), base::as_bytes("short"));
  env.put(hex("6E 00 00 00 00 00 00 00 03 00"), base::as_bytes("long"));
  env.put(hex("6F"), base::as_bytes("next tag"));
  const Names expected = {{1, "items"}, {2, "índex ✓"}, {256, "index"}, {300, "items"}};
  EXPECT_EQ(env.meta.names().value(), expected);

  // The same from a table, read with a cold cache; its read error is the result.
  const tree::Tree& t = env.meta.tree();
  t.rotate_memtable();
  ASSERT_TRUE(t.flush(t.get_flush_lock(), 0).ok());
  auto reopen = [&] {
    const DatabaseConfig cold("/db");  // a new block cache
    return MetaKeyspace(tree::Tree::open(env.fs, MetaKeyspace::tree_config(cold, env.seqno, env.visible_seqno)).value(),
                        std::make_shared<tree::PoisonRwLock<KeyspaceMap>>(), env.seqno, env.visible_seqno);
  };
  const MetaKeyspace reopened = reopen();
  EXPECT_EQ(reopened.tree().active_memtable()->size(), 0u);
  EXPECT_EQ(reopened.names().value(), expected);
  // Opened before the fault is set, so that opening succeeds and names() is what fails. Its own
  // empty cache keeps blocks read through `reopened` from hiding the fault.
  const MetaKeyspace failing = reopen();
  env.fs.fail_always(base::fs::FsOp::Read, EIO);
  EXPECT_EQ(failing.names().error().debug(),
            "Storage(Io(Os { op: \"pread\", path: \"/db/keyspaces/0/tables/0\", code: 5, message: \"Input/output "
            "error\" }))");
  env.fs.clear_faults();

  env.put(MetaKeyspace::name_key(4), hex("66 6f ff"));
  EXPECT_EQ(stop_message([&] { (void)env.meta.names(); }), "should be utf-8");
}

TEST(MetaKeyspace, GetOption) {
  MetaEnv env;
  env.put_option(7, "version", hex("03"));
  env.put_option(7, "blob", {});
  EXPECT_EQ(base::to_hex(env.meta.get_option(7, "version").value()->view()), "03");
  // An option stored with an empty value is present with size 0, unlike a missing one, which is
  // nullopt.
  EXPECT_EQ(env.meta.get_option(7, "blob").value()->size(), 0u);
  EXPECT_EQ(env.meta.get_option(7, "level_count").value(), std::nullopt);
  EXPECT_EQ(env.meta.get_option(8, "version").value(), std::nullopt);
}

TEST(MetaKeyspace, TreeConfig) {
  DatabaseConfig config("/db");
  // Different start values make a swap of the two counters visible.
  tree::SequenceNumberCounter seqno(5), visible(3);
  const tree::Config c = MetaKeyspace::tree_config(config, seqno, visible);
  using namespace tree::table;
  EXPECT_EQ(c.path(), base::fs::Path("/db/keyspaces/0"));
  EXPECT_EQ(c.block_cache(), config.cache);
  EXPECT_EQ(c.descriptor_table(), config.descriptor_table);
  EXPECT_EQ(c.seqno().get(), 5u);
  EXPECT_EQ(c.visible_seqno().get(), 3u);
  EXPECT_TRUE(c.expect_point_read_hits);
  EXPECT_EQ(c.data_block_size_policy(), BlockSizePolicy{4096});
  EXPECT_EQ(c.data_block_hash_ratio_policy(), HashRatioPolicy{8.0f});
  EXPECT_EQ(c.data_block_compression_policy(), CompressionPolicy{0});
  EXPECT_EQ(c.data_block_restart_interval_policy(), RestartIntervalPolicy{1});
  EXPECT_EQ(c.index_block_compression_policy(), CompressionPolicy{0});
  EXPECT_EQ(c.filter_policy(), (FilterPolicy{FilterPolicyEntry::false_positive_rate(0.0001f),
                                             FilterPolicyEntry::false_positive_rate(0.01f)}));
  EXPECT_FALSE(c.kv_separation_options.has_value());
  // Without a shared table of open files the tree keeps its own.
  config.descriptor_table = nullptr;
  EXPECT_NE(MetaKeyspace::tree_config(config, seqno, visible).descriptor_table(), nullptr);
}

}  // namespace keyspace_meta_keyspace_test
}  // namespace tavek
