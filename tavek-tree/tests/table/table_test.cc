/*
 * Writes tables in memory, opens them with Table::recover and checks point reads, metadata, log
 * events and refusals. Tests go through the table writer for files it can produce and through the
 * fixture for broken ones, whose table of contents or meta properties are edited. Opened supplies
 * a block cache and the options for recovery, and get and describe turn a lookup into a short
 * string to compare. Where the path taken matters, a capturing log receiver is installed around
 * the calls and removed before the assertions.
 */
#include "tavek/tree/table/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/testing/table_fixture.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_table_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::entry;
using testing::FilterForm;
using testing::FixtureOptions;
using testing::numbered_entries;
using testing::write_fixture_table;
using tavek::tree::read_table_file;
using tavek::tree::TableFile;

// A read sees versions whose seqno is strictly below the one given, so the largest value sees all
// entries written here.
constexpr uint64_t kMaxSeqno = UINT64_MAX;

// The surroundings of an open table. Options made from one Opened share its cache, while a new
// Opened starts with an empty one. Tree id 5 is part of the cache key, the descriptor table key
// and the table's global id, so the tests look entries up under it.
struct Opened {
  std::shared_ptr<cache::Cache> cache = cache::Cache::with_capacity_bytes(1 << 20);
  TableOpenOptions options() const {
    TableOpenOptions o;
    o.cache = cache;
    o.tree_id = 5;
    return o;
  }
};

// Hashes the same key it looks up, as the filter check needs both to agree. An error is recorded
// as a test failure and then returned as no value, so a test expecting "none" cannot pass because
// of a failed read. Tests that expect an error call Table::get directly.
std::optional<InternalValue> get(const Table& t, std::string_view key, uint64_t seqno = kMaxSeqno) {
  auto r = t.get(base::as_bytes(key), seqno, filter_key_hash(base::as_bytes(key)));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::nullopt;
}

// Gives key@seqno=value, such as "k000@1=k000aaaaaaaa". The value type is not shown, so a
// tombstone appears with nothing after the equals sign, as in "b@5=".
std::string describe(const std::optional<InternalValue>& v) {
  if (!v) return "none";
  return std::string(v->user_key().chars()) + "@" + std::to_string(v->seqno()) + "=" + std::string(v->value.chars());
}

// One combination of file layout and pinning. The partitioned flags, the filter form and the
// compression shape the file when it is written; the pin flags act when it is opened.
struct Form {
  const char* name;
  bool partitioned_index;
  bool pin_index;
  FilterForm filter;
  bool pin_filter;
  CompressionType compression;
};

const Form kForms[] = {
    {"full pinned, full filter pinned", false, true, FilterForm::Full, true, CompressionType::None},
    {"full pinned, full filter read", false, true, FilterForm::Full, false, CompressionType::Lz4},
    {"volatile, no filter", false, false, FilterForm::None, false, CompressionType::None},
    {"volatile, partitioned filter", false, false, FilterForm::Partitioned, false, CompressionType::Lz4},
    {"partitioned, full filter", true, false, FilterForm::Full, true, CompressionType::None},
    {"partitioned, partitioned filter", true, true, FilterForm::Partitioned, true, CompressionType::Lz4},
};

// Written by the table writer: 400 entries of 16 bytes in blocks of 64, so 100 data blocks and,
// partitioned, two index partitions (the writer's estimate puts 79 handles in 4096 bytes).
TEST(Table, PointReadsInEveryForm) {
  const auto entries = numbered_entries(400);
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    FaultFileSystem fs;
    testing::WriterSetup w;
    w.table_id = 7;
    w.block_size = 64;
    w.partitioned_index = f.partitioned_index;
    w.filter = f.filter != FilterForm::None;
    w.partitioned_filter = f.filter == FilterForm::Partitioned;
    w.compression = f.compression;
    const Checksum sum = testing::write_table(fs, "/7", entries, w);
    // Made anew for each form, because cached blocks are addressed by tree id, table id and
    // offset. Those repeat between the forms, so a shared cache could answer with blocks of the
    // previous form's file.
    Opened env;
    auto opts = env.options();
    opts.checksum = sum;
    opts.pin_index = f.pin_index;
    opts.pin_filter = f.pin_filter;
    auto t = Table::recover(fs, "/7", opts);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    // The variant order is pinned full index 0, volatile 1, partitioned 2. A partitioned index
    // gives 2 whether or not pin_index is set; the last two forms cover both settings.
    EXPECT_EQ(t->block_index().form().index(), f.partitioned_index ? 2u : f.pin_index ? 0u : 1u);
    EXPECT_EQ(t->regions().filter_tli.has_value(), f.filter == FilterForm::Partitioned);
    for (const auto& e : entries) EXPECT_EQ(describe(get(*t, e.user_key().chars())), describe(e));
    // The misses fall on all sides of the keys: "", "a" and "k" sort before k000, "k0005" lies
    // between k000 and k001, and "k399\x01" and "z" come after the last key.
    for (std::string_view miss : {"", "a", "k", "k0005", "k399\x01", "z"}) EXPECT_EQ(describe(get(*t, miss)), "none");
    const TableMeta& m = t->meta();
    EXPECT_EQ(m.table_id, 7u);
    EXPECT_EQ(m.item_count, 400u);
    EXPECT_EQ(m.data_block_count, 100u);
    EXPECT_EQ(m.index_block_count, f.partitioned_index ? 2u : 1u);
    // The recorded size is the offset at which the index begins, not the length of the whole file.
    // With a partitioned index that is the index section, otherwise the top-level index.
    EXPECT_EQ(m.file_size, t->regions().index ? t->regions().index->offset.value : t->regions().tli.offset.value);
    EXPECT_EQ(m.key_min, "k000");
    EXPECT_EQ(m.key_max, "k399");
    EXPECT_EQ(m.seqno_min, 1u);
    // Entry i carries seqno i + 1, so 400 entries span 1 to 400.
    EXPECT_EQ(m.seqno_max, 400u);
    EXPECT_EQ(m.data_compression, f.compression);
    EXPECT_EQ(m.index_compression, f.compression);
    EXPECT_EQ(t->checksum(), sum);
    // The id joins the tree id from the options with the table id given to the writer.
    EXPECT_EQ(t->global_id(), (GlobalTableId{5, 7}));
  }
}

TEST(Table, VersionsAndSnapshots) {
  // "b" has five versions over three blocks (the writer cuts at 6 bytes of key and value):
  // a@4 b@9 | b@7 b@5 b@3 | b@1 c@8.
  const std::vector<InternalValue> entries = {
      entry("a", "a1", 4),        entry("b", "b9", 9), entry("b", "b7", 7),
      entry("b", "", 5, ValueType::Tombstone), entry("b", "b3", 3),   entry("b", "b1", 1),
      entry("c", "c8", 8),
  };
  FaultFileSystem fs;
  testing::WriterSetup w;
  // The first block closes at "a" + "a1" + "b" + "b9", 6 bytes. In the second, b@7 takes 3 and the
  // tombstone b@5 just 1 for its key, so b@3 still joins and brings it to 7.
  w.block_size = 6;
  testing::write_table(fs, "/1", entries, w);
  struct Case {
    std::string_view key;
    uint64_t seqno;
    std::string want;
  };
  // The wanted version is the newest one strictly below the seqno. Reading "b" at 9 must pass over
  // b@9 at the end of the first block and go on to b@7 in the second; reading it at 3 has to reach
  // b@1 in the third. At 1 no version is left, which gives "none" and not an error.
  const Case cases[] = {
      {"b", kMaxSeqno, "b@9=b9"}, {"b", 9, "b@7=b7"}, {"b", 7, "b@5="},  // tombstones are returned
      {"b", 5, "b@3=b3"},         {"b", 3, "b@1=b1"}, {"b", 2, "b@1=b1"}, {"b", 1, "none"},
      {"a", 4, "none"},           {"a", 5, "a@4=a1"}, {"c", 8, "none"},   {"c", 9, "c@8=c8"},
  };
  // Volatile and pinned: the pinned index is searched without an iterator.
  for (const bool pin_index : {false, true}) {
    SCOPED_TRACE(pin_index ? "pinned" : "volatile");
    Opened env;
    auto opts = env.options();
    opts.pin_index = pin_index;
    auto t = Table::recover(fs, "/1", opts);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    // The cases exercise block boundaries, so the layout is confirmed first; with fewer blocks
    // they could pass without crossing one.
    ASSERT_EQ(t->meta().data_block_count, 3u);
    ASSERT_EQ(t->block_index().form().index(), pin_index ? 0u : 1u);
    for (const auto& c : cases) EXPECT_EQ(describe(get(*t, c.key, c.seqno)), c.want) << c.key << "@" << c.seqno;
  }
}

TEST(Table, GlobalSeqnoShiftsReadsAndResults) {
  FaultFileSystem fs;
  testing::write_table(fs, "/1", {entry("a", "x", 3)});
  Opened env;
  auto opts = env.options();
  // Stored seqnos are raised by this amount: the entry written at 3 acts as 103 for visibility and
  // in the result.
  opts.global_seqno = 100;
  auto t = Table::recover(fs, "/1", opts);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(describe(get(*t, "a", 104)), "a@103=x");
  EXPECT_EQ(describe(get(*t, "a", 103)), "none");
  // 50 is below the shift itself. A plain unsigned 50 - 100 would wrap to a huge seqno and make
  // the entry visible, so this guards the low end.
  EXPECT_EQ(describe(get(*t, "a", 50)), "none");
}

TEST(Table, ReadsThatCannotSeeTheTableTouchNoBlock) {
  FaultFileSystem fs;
  testing::write_table(fs, "/1", numbered_entries(20));
  Opened env;
  auto t = Table::recover(fs, "/1", env.options());  // volatile index, filter not pinned
  ASSERT_TRUE(t.ok());
  // Both counts are taken after opening, which reads the file itself, so that a difference could
  // come from the lookups alone.
  const uint64_t reads = fs.calls(FsOp::Read);
  const size_t cached = env.cache->len();
  // The lowest seqno in the table is 1 and visibility is strict, so neither 0 nor 1 can see an
  // entry, even though k000 exists.
  for (uint64_t s : {uint64_t(0), uint64_t(1)}) EXPECT_EQ(describe(get(*t, "k000", s)), "none");
  EXPECT_EQ(fs.calls(FsOp::Read), reads);
  EXPECT_EQ(env.cache->len(), cached);
}

TEST(Table, FilterAnswersMissesWithoutDataBlocks) {
  for (FilterForm filter : {FilterForm::Full, FilterForm::Partitioned}) {
    FaultFileSystem fs;
    testing::WriterSetup w;
    w.partitioned_filter = filter == FilterForm::Partitioned;
    testing::write_table(fs, "/1", numbered_entries(40), w);
    Opened env;
    auto opts = env.options();
    opts.pin_index = true;
    opts.pin_filter = true;
    auto t = Table::recover(fs, "/1", opts);
    ASSERT_TRUE(t.ok());
    // Installed after recovery, so loads made while opening and pinning are not counted.
    auto events = std::make_shared<base::log::CapturingReceiver>();
    base::log::set_receiver(events);
    int misses = 0;
    for (int i = 0; i < 200; ++i) misses += !get(*t, "m" + std::to_string(i)).has_value();
    base::log::set_receiver(nullptr);
    EXPECT_EQ(misses, 200);
    // Counts data block loads by the start of their log text.
    int data_loads = 0;
    for (const auto& e : events->events()) data_loads += e.text.rfind("load Data block", 0) == 0;
    // At that rate about 2 of the 200 lookups would get past the filter, so the limit of 20 leaves
    // ample room for chance.
    EXPECT_LT(data_loads, 20);  // ten bits per key: about 1% false positives
  }
}

TEST(Table, NoFilterAnswersFromTheIndex) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.filter = false;  // bits per key 0: no filter section
  testing::write_table(fs, "/1", numbered_entries(9), w);
  Opened env;
  auto t = Table::recover(fs, "/1", env.options());
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->regions().filter || t->regions().filter_tli);
  EXPECT_EQ(describe(get(*t, "k004")), "k004@5=k004eeeeeeee");
  // "k0041" falls between k004 and k005, so it is inside the key range and absence has to be found
  // in a data block; "zzz" lies past the last key.
  EXPECT_EQ(describe(get(*t, "k0041")), "none");
  EXPECT_EQ(describe(get(*t, "zzz")), "none");
}

TEST(Table, VolatileIndexLoadsTheTopLevelThroughTheCache) {
  FaultFileSystem fs;
  testing::write_table(fs, "/1", numbered_entries(12));
  Opened env;
  auto t = Table::recover(fs, "/1", env.options());
  ASSERT_TRUE(t.ok());
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  get(*t, "k001");
  get(*t, "k009");
  base::log::set_receiver(nullptr);
  // Each text is cut at " block", which drops the handle details and leaves "load Filter", "load
  // Index" or "load Data".
  std::vector<std::string> loads;
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table::util") loads.push_back(e.text.substr(0, e.text.find(" block")));
  // Both lookups take the same three steps in this order: the filter first, then the top-level
  // index, then the data block. Neither filter nor index is pinned, so they are requested again
  // for the second key.
  EXPECT_EQ(loads, (std::vector<std::string>{"load Filter", "load Index", "load Data", "load Filter", "load Index",
                                             "load Data"}));
  // The key is tree id, table id and the block's offset in the file.
  EXPECT_TRUE(env.cache->get_block(5, 1, t->regions().tli.offset.value).has_value());
}

TEST(Table, RecoverEvents) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.table_id = 3;
  w.partitioned_index = true;
  testing::write_table(fs, "/3", numbered_entries(10), w);
  Opened env;
  auto opts = env.options();
  // Needed for the filter event below; the other expected events do not depend on it.
  opts.pin_filter = true;
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  auto t = Table::recover(fs, "/3", opts);
  base::log::set_receiver(nullptr);
  ASSERT_TRUE(t.ok());
  // Keeps the events whose target is exactly the table module, so block loads logged under other
  // targets do not disturb the sequence.
  std::vector<std::string> texts;
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table") texts.push_back(std::string(base::log::level_name(e.level)) + " " + e.text);
  const auto& r = t->regions();
  // The order is part of the check: meta block, index, filter, and the closing message last.
  // Offsets come from the recovered regions, so a change in section sizes does not break the
  // expected texts.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "DEBUG Recovering table from file /3",
                       "TRACE Reading meta block, with meta_ptr=" + std::to_string(r.meta.offset.value),
                       "TRACE Creating partitioned block index, with tli_ptr=" + std::to_string(r.tli.offset.value),
                       "TRACE Reading TLI block, with tli_ptr=" + std::to_string(r.tli.offset.value),
                       "DEBUG Loading and pinning filter block, with filter_ptr=" +
                           std::to_string(r.filter->offset.value),
                       "DEBUG Recovered table #3 from /3",
                   }));
}

TEST(Table, DescriptorTableHoldsTheFileAfterARead) {
  FaultFileSystem fs;
  testing::write_table(fs, "/1", numbered_entries(10));
  Opened env;
  auto opts = env.options();
  opts.descriptor_table = cache::DescriptorTable::create(8);
  auto t = Table::recover(fs, "/1", opts);
  ASSERT_TRUE(t.ok());
  // Opening the table leaves the descriptor table empty; the file enters it with the first lookup.
  EXPECT_EQ(opts.descriptor_table->len(), 0u);
  EXPECT_EQ(describe(get(*t, "k003")), "k003@4=k003dddddddd");
  EXPECT_TRUE(opts.descriptor_table->access_for_table(5, 1).has_value());
}

TEST(Table, AlteredPayloadIsAChecksumMismatch) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.block_size = 64;
  testing::write_table(fs, "/1", numbered_entries(12), w);
  std::vector<KeyedBlockHandle> handles;
  {
    // The probe and its cache end with this scope, so no block it loaded can hide the damage from
    // the table opened later.
    Opened probe;
    auto t = Table::recover(fs, "/1", probe.options());
    ASSERT_TRUE(t.ok());
    auto it = t->block_index().iter();
    while (auto h = it.next().value()) handles.push_back(*h);
    // Twelve entries of 16 bytes in blocks of 64 make three blocks of four; the second holds k004
    // to k007.
    ASSERT_EQ(handles.size(), 3u);
  }
  auto bytes = base::fs::read_file(fs, "/1").value();
  // Flips one bit past the header of the second block, so the stored checksum stays and the
  // payload no longer fits it.
  bytes[handles[1].handle.offset.value + BlockHeader::kSize + 2] ^= 0x10;
  ASSERT_TRUE(fs.remove_file("/1").ok());
  ASSERT_TRUE(fs.open("/1", base::fs::OpenMode::CreateNew).value()->write(bytes).ok());
  Opened env;
  auto t = Table::recover(fs, "/1", env.options());
  // Recovery succeeds because data blocks are not checked until a lookup loads them.
  ASSERT_TRUE(t.ok());
  // The neighbouring first block still reads normally, so the damage stays confined to its own
  // block.
  EXPECT_EQ(describe(get(*t, "k000")), "k000@1=k000aaaaaaaa");
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  // Calls the table directly, since the get helper would record the expected error as a test
  // failure. k005 is the second entry of the damaged block.
  auto r = t->get(base::as_bytes(std::string_view("k005")), kMaxSeqno, filter_key_hash(base::as_bytes(std::string_view("k005"))));
  base::log::set_receiver(nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().get<LsmTreeError::ChecksumMismatch>(), nullptr) << r.error().to_string();
  std::vector<std::string> errors;
  for (const auto& e : events->events())
    if (e.level == base::log::Level::Error) errors.push_back(e.target + ": " + e.text);
  const auto* m = r.error().get<LsmTreeError::ChecksumMismatch>();
  // Exactly one error event is expected, and it names the block's handle and both checksums
  // carried by the returned error.
  EXPECT_EQ(errors, (std::vector<std::string>{"tavek_tree::table::block: Checksum mismatch for block " +
                                              handles[1].handle.debug() + ", got=" + m->got.debug() +
                                              ", expected=" + m->expected.debug()}));
  // Nothing broken was cached: the next read fails the same way.
  EXPECT_FALSE(t->get(base::as_bytes(std::string_view("k005")), kMaxSeqno,
                      filter_key_hash(base::as_bytes(std::string_view("k005"))))
                   .ok());
}

// With verify_checksum, the file's XXH3-128 must be the one given: any other is refused before
// anything is read, and a file whose altered byte no block checksum covers opens only without.
TEST(Table, VerifiedChecksum) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.linked_blob_files = {{7, 3, 300, 120}};
  const Checksum sum = testing::write_table(fs, "/1", numbered_entries(12), w);
  Opened env;
  auto opts = env.options();
  opts.verify_checksum = true;
  opts.checksum = sum;
  auto good = Table::recover(fs, "/1", opts);
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good->checksum(), sum);

  opts.checksum = Checksum{sum.value + 1};
  auto wrong = Table::recover(fs, "/1", opts);
  ASSERT_FALSE(wrong.ok());
  const auto* m = wrong.error().get<LsmTreeError::ChecksumMismatch>();
  ASSERT_NE(m, nullptr) << wrong.error().to_string();
  // got is the checksum computed from the file and expected is the one from the options; swapping
  // them would mislead whoever reads the error.
  EXPECT_EQ(m->got, sum);
  EXPECT_EQ(m->expected, Checksum{sum.value + 1});

  // The first linked blob file's id, a byte of a section without a checksum of its own.
  const TableFile file = read_table_file(fs, "/1");
  auto bytes = file.bytes;
  // The id begins 4 bytes into the section with its low byte first, so flipping the lowest bit
  // turns 7 into 6, the id read back below.
  bytes[file.section("linked_blob_files")->pos + 4] ^= 1;
  ASSERT_TRUE(fs.remove_file("/1").ok());
  ASSERT_TRUE(fs.open("/1", base::fs::OpenMode::CreateNew).value()->write(bytes).ok());
  // The right checksum of the unaltered file is restored, so this refusal comes from the changed
  // byte and not from the wrong value tried before.
  opts.checksum = sum;
  auto altered = Table::recover(fs, "/1", opts);
  ASSERT_FALSE(altered.ok());
  EXPECT_NE(altered.error().get<LsmTreeError::ChecksumMismatch>(), nullptr);
  // Fresh options leave verification off, and the altered id is then read without complaint.
  auto unverified = Table::recover(fs, "/1", env.options());
  ASSERT_TRUE(unverified.ok());
  EXPECT_EQ(unverified->list_blob_file_references().value()->at(0).blob_file_id, 6u);

  // A read that fails while hashing is the read's error.
  fs.fail(base::fs::FsOp::Read, EIO);
  // The file is still altered and verification still on, yet the result must be the I/O error: a
  // hash that could not be finished says nothing about a mismatch.
  auto failed = Table::recover(fs, "/1", opts);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().get<LsmTreeError::Io>(), nullptr);
  EXPECT_EQ(failed.error().get<LsmTreeError::Io>()->error.code(), EIO);
}

// Tables the writer never produces: each fails to open with the error and event given.
TEST(Table, RefusedTables) {
  using Edit = std::function<void(FixtureOptions&)>;
  // Builds an edit that removes a section's entry from the table of contents. The name is captured
  // by value at both levels because the inner callback runs later, while the fixture is written,
  // when this call has long returned.
  auto drop_section = [](std::string name) {
    return [name](FixtureOptions& o) {
      o.edit_toc = [name](std::vector<vxa::TocEntry>& toc) {
        std::erase_if(toc, [&](const vxa::TocEntry& e) { return e.name == name; });
      };
    };
  };
  // Overrides one meta property: a string replaces its bytes, and nullopt stands for leaving the
  // property out.
  auto meta = [](std::string name, std::optional<std::string> value) {
    return [name, value](FixtureOptions& o) { o.meta_overrides[name] = value; };
  };
  const LsmTreeError unrecoverable(LsmTreeError::Unrecoverable{});
  const LsmTreeError eof(base::fs::IoError::unexpected_eof("failed to fill whole buffer"));
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
    std::string event;  // the ERROR event, empty for none
  };
  const Case cases[] = {
      {"no tli", drop_section("tli"), unrecoverable.debug(), "TLI should exist"},
      {"no meta", drop_section("meta"), unrecoverable.debug(), "Metadata should exist"},
      {"meta names a data block",
       [](FixtureOptions& o) {
         // Redirects the meta entry to the first section. The block found there carries type tag
         // 0, that of a data block, so it is refused by its tag.
         o.edit_toc = [](std::vector<vxa::TocEntry>& toc) {
           for (auto& e : toc)
             if (e.name == "meta") e = {"meta", toc[0].pos, toc[0].len};  // the data blocks
         };
       },
       LsmTreeError(LsmTreeError::InvalidTag{"BlockType", 0}).debug(), ""},
      {"region past the end",
       [](FixtureOptions& o) {
         o.edit_toc = [](std::vector<vxa::TocEntry>& toc) {
           for (auto& e : toc)
             if (e.name == "filter") e.len += 1'000'000;
         };
       },
       unrecoverable.debug(), "region filter lies beyond the end of the file"},
      {"region of 4 GiB",
       [](FixtureOptions& o) {
         // 1 << 32 is 4294967296, one more than 32 bits can hold. Such a region also ends beyond
         // the file, but the expected event shows that the size limit is the one reported.
         o.edit_toc = [](std::vector<vxa::TocEntry>& toc) {
           for (auto& e : toc)
             if (e.name == "index") e.len = uint64_t(1) << 32;
         };
         // The fixture must have an index section, or the edit above would find no entry to
         // change.
         o.partitioned_index = true;
       },
       unrecoverable.debug(), "region should not exceed 4 GiB"},
      {"no table_id", meta("table_id", std::nullopt), unrecoverable.debug(), "meta property table_id should exist"},
      {"no key#min", meta("key#min", std::nullopt), unrecoverable.debug(), "meta property key#min should exist"},
      {"no table_version", meta("table_version", std::nullopt), unrecoverable.debug(),
       "meta property table_version should exist"},
      {"table version 2", meta("table_version", "\x02"), unrecoverable.debug(), "unspported table version 2"},
      {"table version of two bytes", meta("table_version", "\x03\x03"), unrecoverable.debug(),
       "unspported table version: not one byte"},
      {"hash type 1", meta("filter_hash_type", "\x01"), LsmTreeError(LsmTreeError::InvalidTag{"FilterHashType", 1}).debug(), ""},
      {"checksum type 7", meta("checksum_type", "\x07"), LsmTreeError(LsmTreeError::InvalidTag{"ChecksumType", 7}).debug(), ""},
      {"restart interval 2", meta("restart_interval#index", "\x02"), unrecoverable.debug(),
       "index block restart intervals >1 are not supported for this version"},
      {"empty restart interval", meta("restart_interval#index", ""), eof.debug(), ""},
      {"short item count", meta("item_count", "\x01\x02\x03"), eof.debug(), ""},
      {"short created_at", meta("created_at", testing::le64(1)), eof.debug(), ""},
      {"compression 2", meta("compression#data", "\x02"),
       LsmTreeError(LsmTreeError::InvalidTag{"CompressionType", 2}).debug(), ""},
      {"index compression 9", meta("compression#index", "\x09"),
       LsmTreeError(LsmTreeError::InvalidTag{"CompressionType", 9}).debug(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    FixtureOptions o;
    // The edit has to come before writing, as it only fills in the options that the fixture then
    // applies.
    c.edit(o);
    write_fixture_table(fs, "/1", numbered_entries(10), o);
    Opened env;
    auto events = std::make_shared<base::log::CapturingReceiver>();
    base::log::set_receiver(events);
    auto t = Table::recover(fs, "/1", env.options());
    base::log::set_receiver(nullptr);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().debug(), c.error);
    std::vector<std::string> errors;
    for (const auto& e : events->events())
      if (e.level == base::log::Level::Error) errors.push_back(e.text);
    // An empty event means that no error may be logged at all: those cases report through the
    // returned error alone.
    EXPECT_EQ(errors, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    // A refused table must leave nothing behind in the shared block cache.
    EXPECT_EQ(env.cache->len(), 0u);
  }
}

TEST(Table, MissingFileIsAnIoError) {
  FaultFileSystem fs;
  Opened env;
  auto t = Table::recover(fs, "/nothing", env.options());
  ASSERT_FALSE(t.ok());
  // The failure of the open call is passed on as an Io error, distinct from the Unrecoverable
  // given for a file that exists but lacks required parts.
  EXPECT_NE(t.error().get<LsmTreeError::Io>(), nullptr);
}

}  // namespace table_table_test
}  // namespace tavek::tree::table
