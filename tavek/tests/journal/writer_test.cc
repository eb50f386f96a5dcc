/*
 * Drives the journal writer on a file system that can inject errors and drop unsynced data, then
 * compares raw bytes and batches read back with what was written. A write first collects in the
 * writer's buffer, persist sends the buffer to the file and syncs it if the mode asks for that,
 * and rotate seals the current file and moves to the next number. Durability checks therefore go
 * write, persist, power_cut, read_all, in that order. The last cases cover the free functions that
 * decide when to seal and that handle file names.
 */
#include "tavek/journal/writer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.h"
#include "tavek/journal/file_name.h"
#include "tavek/journal/testing/journal_testing.h"

namespace tavek::journal {
namespace journal_writer_test {

using namespace testing;
using base::fs::FsOp;

// Captures log events for the lifetime of the object. The receiver is process-wide and the
// destructor resets it to none, so two overlapping Logs would cut each other off.
struct Log {
  std::shared_ptr<base::log::CapturingReceiver> receiver = std::make_shared<base::log::CapturingReceiver>();
  explicit Log(base::log::Level level = base::log::Level::Trace) { base::log::set_receiver(receiver, level); }
  ~Log() { base::log::set_receiver(nullptr); }
  // The texts of `level` events under `target`.
  std::vector<std::string> texts(std::string_view target, base::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : receiver->events())
      if (e.target == target && e.level == level) out.push_back(e.text);
    return out;
  }
};

// The writer keeps using `fs` after create, so a Folder has to be declared before the writers that
// work on it.
struct Folder {
  base::fs::FaultFileSystem fs;
  Folder() { make_dir(fs, "/db"); }
};

// `from` may equal the size, which gives an empty range and true, but must not exceed it.
bool all_zero(const base::Bytes& b, size_t from) {
  return std::all_of(b.begin() + ptrdiff_t(from), b.end(), [](uint8_t x) { return x == 0; });
}

TEST(JournalWriter, NewJournalIsPreallocatedAndTakesOneBatchPerWrite) {
  Folder f;
  auto w = JournalWriter::create(f.fs, "/db/0.jnl").value();
  base::Bytes content = file_bytes(f.fs, "/db/0.jnl");
  EXPECT_EQ(content.size(), 67'108'864u);
  EXPECT_TRUE(all_zero(content, 0));
  EXPECT_FALSE(w.is_dirty());

  // The return value is the size of the whole batch: 13 bytes of start marker, the item, and 13
  // bytes of end marker. The item is 21 fixed bytes plus 2 of key and 2 of value, so 13 + 25 + 13
  // = 51.
  EXPECT_EQ(w.write_raw(1, base::as_bytes("ab"), base::as_bytes("cd"), 0, 5).value(), 13u + 25u + 13u);
  EXPECT_TRUE(w.is_dirty());
  EXPECT_TRUE(all_zero(file_bytes(f.fs, "/db/0.jnl"), 0));  // still in the buffer
  ASSERT_TRUE(w.persist(PersistMode::Buffer).ok());
  EXPECT_FALSE(w.is_dirty());
  content = file_bytes(f.fs, "/db/0.jnl");
  EXPECT_EQ(content.size(), 67'108'864u);
  const base::Bytes expected = batch(5, {item(1, "ab", "cd")});
  ASSERT_EQ(expected.size(), 51u);
  EXPECT_EQ(base::Bytes(content.begin(), content.begin() + 51), expected);
  EXPECT_TRUE(all_zero(content, 51));
  EXPECT_EQ(w.position().value(), 51u);
}

// A value is compressed when a codec is set, the threshold is not 0, and the value is at least as
// long as the threshold. With 4096, a value of 4096 bytes is compressed and one of 4095 is not;
// threshold 0 turns compression off even for 100000 bytes. Only the length counts, not the gain: a
// single byte at threshold 1 is still marked compressed.
TEST(JournalWriter, CompressionFollowsTheThreshold) {
  struct Case {
    tree::CompressionType compression;
    uint64_t threshold;
    size_t value_len;
    bool compressed;
  };
  const Case cases[] = {
      {tree::CompressionType::Lz4, 4096, 4096, true},   {tree::CompressionType::Lz4, 4096, 4095, false},
      {tree::CompressionType::Lz4, 4096, 100000, true}, {tree::CompressionType::Lz4, 0, 100000, false},
      {tree::CompressionType::Lz4, 0, 0, false},        {tree::CompressionType::Lz4, 1, 1, true},
      {tree::CompressionType::Lz4, 1, 0, false},        {tree::CompressionType::None, 1, 100000, false},
  };
  for (const auto& c : cases) {
    Folder f;
    auto w = JournalWriter::create(f.fs, "/db/0.jnl").value();
    w.set_compression(c.compression, c.threshold);
    const std::string value(c.value_len, 'v');
    const uint64_t n = w.write_raw(3, base::as_bytes("key"), base::as_bytes(value), 0, 9).value();
    ASSERT_TRUE(w.persist(PersistMode::Buffer).ok());
    const base::Bytes expected = batch(9, {item(3, "key", value, 0, c.compressed)});
    // One byte more than the batch is read, to show that the preallocated zeros begin right behind
    // it.
    const base::Bytes content = file_head(f.fs, "/db/0.jnl", expected.size() + 1);
    EXPECT_EQ(base::Bytes(content.begin(), content.end() - 1), expected) << c.threshold << " " << c.value_len;
    EXPECT_EQ(content.back(), 0);
    // The item starts at byte 13, and its third byte is the compression flag.
    EXPECT_EQ(content[13 + 2], c.compressed ? 1 : 0);
    // The stored value length is the last of the item's 21 fixed bytes, a little-endian 32-bit
    // number at offset 17. For a compressed value it counts the compressed bytes, which is why the
    // batch size below uses it and not value_len.
    const uint32_t slen = base::load_le32(content.data() + 13 + 17);
    EXPECT_EQ(n, 13u + 21u + 3u + slen + 13u);
    if (!c.compressed) {
      EXPECT_EQ(slen, c.value_len);
    }
    // It reads back as written.
    const ReadOutcome got = read_all(f.fs, "/db/0.jnl");
    ASSERT_EQ(got.batches.size(), 1u);
    // In the text form the last argument of write_raw leads, the first stands before the slash,
    // and the fourth is in parentheses.
    EXPECT_EQ(got.batches[0], "9:[3/key=" + value + "(0)]");
  }
}

TEST(JournalWriter, PersistModes) {
  Folder f;
  auto w = JournalWriter::create(f.fs, "/db/0.jnl").value();
  // Counts since the file system was made, so create's own calls are included; the checks compare
  // with `before` for that reason.
  auto calls = [&] {
    return std::vector<uint64_t>{f.fs.calls(FsOp::Write), f.fs.calls(FsOp::SyncData), f.fs.calls(FsOp::SyncAll)};
  };
  auto before = calls();
  ASSERT_TRUE(w.persist(PersistMode::Buffer).ok());  // clean: nothing at all
  EXPECT_EQ(calls(), before);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll).ok());  // clean: still synced
  EXPECT_EQ(calls(), (std::vector<uint64_t>{before[0], before[1], before[2] + 1}));
  ASSERT_TRUE(w.persist(PersistMode::SyncData).ok());
  EXPECT_EQ(calls(), (std::vector<uint64_t>{before[0], before[1] + 1, before[2] + 1}));
  // Buffer mode on a dirty writer costs one write call for the whole batch and no sync.
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("k"), base::as_bytes("v"), 0, 0).ok());
  ASSERT_TRUE(w.persist(PersistMode::Buffer).ok());
  EXPECT_EQ(calls(), (std::vector<uint64_t>{before[0] + 1, before[1] + 1, before[2] + 1}));
  // Only what was synced survives a power cut.
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("k2"), base::as_bytes("v2"), 0, 1).ok());
  // This sync also covers "k", which an earlier Buffer persist had written but not synced. "k3" is
  // written after it and never synced, so the power cut takes it.
  ASSERT_TRUE(w.persist(PersistMode::SyncData).ok());
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("k3"), base::as_bytes("v3"), 0, 2).ok());
  ASSERT_TRUE(w.persist(PersistMode::Buffer).ok());
  f.fs.power_cut();
  EXPECT_EQ(read_all(f.fs, "/db/0.jnl").batches, (std::vector<std::string>{"0:[1/k=v(0)]", "1:[1/k2=v2(0)]"}));
}

TEST(JournalWriter, FailedFileOperationsAreLoggedAndReturned) {
  struct Case {
    FsOp op;
    PersistMode mode;
    const char* message;
  };
  const Case cases[] = {
      {FsOp::Write, PersistMode::Buffer, "Failed to flush journal IO buffers at /db/0.jnl: "},
      {FsOp::SyncData, PersistMode::SyncData, "Failed to fsyncdata journal file at /db/0.jnl: "},
      {FsOp::SyncAll, PersistMode::SyncAll, "Failed to fsync journal file at /db/0.jnl: "},
  };
  for (const auto& c : cases) {
    Folder f;
    auto w = JournalWriter::create(f.fs, "/db/0.jnl").value();
    ASSERT_TRUE(w.write_raw(1, base::as_bytes("k"), base::as_bytes("v"), 0, 0).ok());
    // Installed only now, so that events from create and write_raw are not counted.
    Log log;
    f.fs.fail(c.op, EIO);
    auto r = w.persist(c.mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<TavekError::Io>()->error.code(), EIO);
    const auto errors = log.texts("tavek::journal::writer", base::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 is a prefix check; the text of the system error follows the message.
    EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
    // With the two sync faults the buffer had already reached the file before the sync failed, so
    // the writer is clean although persist returned an error.
    EXPECT_EQ(w.is_dirty(), c.op == FsOp::Write);  // a buffer that did not go out stays dirty
    // The writer stays usable.
    f.fs.clear_faults();
    ASSERT_TRUE(w.write_raw(1, base::as_bytes("k2"), base::as_bytes("v2"), 0, 1).ok());
    ASSERT_TRUE(w.persist(PersistMode::SyncAll).ok());
  }
}

TEST(JournalWriter, CreationFailures) {
  struct Case {
    FsOp op;
    const char* message;
  };
  const Case cases[] = {
      {FsOp::Open, "Failed to create journal file at /db/0.jnl: "},
      {FsOp::SetLen, "Failed to set journal file size to 67108864B at /db/0.jnl: "},
      {FsOp::SyncAll, "Failed to fsync journal file at /db/0.jnl: "},
      {FsOp::SyncDir, "Failed to fsync journal folder at /db: "},
  };
  // Creation opens the file, sets its length, syncs it, and syncs the folder so that the name
  // lasts too. An error in any of these steps fails create and is logged exactly once.
  for (const auto& c : cases) {
    Folder f;
    Log log;
    f.fs.fail(c.op, ENOSPC);
    auto w = JournalWriter::create(f.fs, "/db/0.jnl");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().get<TavekError::Io>()->error.code(), ENOSPC);
    const auto errors = log.texts("tavek::journal::writer", base::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
  }
  Folder f;
  put_file(f.fs, "/db/0.jnl", base::as_bytes("x"));
  auto again = JournalWriter::create(f.fs, "/db/0.jnl");  // never replaces a file
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().get<TavekError::Io>()->error.code(), EEXIST);
  EXPECT_EQ(file_bytes(f.fs, "/db/0.jnl"), base::Bytes{'x'});
}

TEST(JournalWriter, ANewJournalSurvivesAPowerCut) {
  Folder f;
  auto w = JournalWriter::create(f.fs, "/db/0.jnl").value();
  ASSERT_TRUE(w.write_raw(2, base::as_bytes("k"), base::as_bytes("v"), 0, 4).ok());
  ASSERT_TRUE(w.persist(PersistMode::SyncAll).ok());
  f.fs.power_cut();
  // The name was made durable with the file: the synced write is there.
  EXPECT_EQ(read_all(f.fs, "/db/0.jnl").batches, std::vector<std::string>{"4:[2/k=v(0)]"});
}

TEST(JournalWriter, RotateSealsAndSwitchesToTheNextNumber) {
  Folder f;
  auto w = JournalWriter::create(f.fs, "/db/7.jnl").value();
  w.set_compression(tree::CompressionType::Lz4, 64);
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("k"), base::as_bytes("in seven"), 0, 1).ok());
  // The batch above was never persisted by the caller; rotate has to flush and sync it before it
  // switches files, or the power cut below would lose it.
  auto paths = w.rotate().value();
  EXPECT_EQ(paths.first, base::fs::Path("/db/7.jnl"));
  EXPECT_EQ(paths.second, base::fs::Path("/db/8.jnl"));
  EXPECT_EQ(w.path(), base::fs::Path("/db/8.jnl"));
  EXPECT_EQ(w.compression(), tree::CompressionType::Lz4);
  EXPECT_EQ(w.compression_threshold(), 64u);
  EXPECT_FALSE(w.is_dirty());
  EXPECT_EQ(w.position().value(), 0u);
  // 64 bytes just meet the threshold carried over from the old journal, so the flag at byte 13 + 2
  // of the new file must be 1.
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("k"), base::as_bytes(std::string(64, 'e')), 0, 2).ok());
  ASSERT_TRUE(w.persist(PersistMode::SyncAll).ok());
  f.fs.power_cut();
  // The sealed journal was synced; the new one is preallocated, named durably, and compressed.
  EXPECT_EQ(read_all(f.fs, "/db/7.jnl").batches, std::vector<std::string>{"1:[1/k=in seven(0)]"});
  EXPECT_EQ(f.fs.metadata("/db/8.jnl")->size, 67'108'864u);
  EXPECT_EQ(file_head(f.fs, "/db/8.jnl", 16)[13 + 2], 1);
  EXPECT_EQ(read_all(f.fs, "/db/8.jnl").batches, std::vector<std::string>{"2:[1/k=" + std::string(64, 'e') + "(0)]"});
}

// create takes any file name; only rotate needs a number to count up from. The last two names fail
// for different reasons: 18446744073709551616 does not fit in 64 bits, while 18446744073709551615
// parses but has no successor.
TEST(JournalWriter, RotateRefusesNamesThatAreNotJournalNumbers) {
  for (const char* name : {"7a.jnl", "7.log", "7.JNL", "-7.jnl", "+.jnl", "a.jnl", "18446744073709551616.jnl",
                           "18446744073709551615.jnl"}) {
    Folder f;
    const base::fs::Path path = base::fs::Path("/db") / name;
    auto w = JournalWriter::create(f.fs, path).value();
    const auto before = f.fs.list_dir("/db").value();
    auto r = w.rotate();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().debug(), "JournalRecovery(InvalidFileName)") << name;
    EXPECT_EQ(f.fs.list_dir("/db").value(), before) << name;  // no file made
    // A refused rotation leaves the writer on its old file.
    EXPECT_EQ(w.path(), path);
  }
  Folder f;
  // The next name is built from the parsed number, 7 + 1, so the sign and the leading zeros are
  // not carried over.
  auto w = JournalWriter::create(f.fs, "/db/+007.jnl").value();
  EXPECT_EQ(w.rotate().value().second, base::fs::Path("/db/8.jnl"));
}

TEST(JournalWriter, OpenRecoveredAppendsOrCreates) {
  Folder f;
  const base::Bytes first = batch(1, {item(1, "a", "b")});
  put_file(f.fs, "/db/3.jnl", first);
  auto w = JournalWriter::open_recovered(f.fs, "/db/3.jnl").value();
  // Writing goes on directly behind the existing bytes, and the file is not grown to the
  // preallocated size as a new one would be.
  EXPECT_EQ(w.position().value(), first.size());
  EXPECT_EQ(f.fs.metadata("/db/3.jnl")->size, first.size());  // length unchanged
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("c"), base::as_bytes("d"), 0, 2).ok());
  ASSERT_TRUE(w.persist(PersistMode::SyncAll).ok());
  EXPECT_EQ(read_all(f.fs, "/db/3.jnl").batches, (std::vector<std::string>{"1:[1/a=b(0)]", "2:[1/c=d(0)]"}));

  // No 4.jnl exists, so this takes the path of a new journal, preallocation included.
  auto created = JournalWriter::open_recovered(f.fs, "/db/4.jnl").value();
  EXPECT_EQ(f.fs.metadata("/db/4.jnl")->size, 67'108'864u);
  EXPECT_EQ(created.position().value(), 0u);
}

TEST(JournalWriter, SealingStartsAboveSixtyFourMillionBytes) {
  // The limit itself is not yet due. It lies 3,108,864 bytes below the 67,108,864 a new file is
  // given, so the length of a preallocated file would count as due even while the journal is
  // empty.
  EXPECT_FALSE(journal_due_for_sealing(0));
  EXPECT_FALSE(journal_due_for_sealing(64'000'000));
  EXPECT_TRUE(journal_due_for_sealing(64'000'001));
  EXPECT_TRUE(journal_due_for_sealing(67'108'864));
}

TEST(JournalFileName, Numbers) {
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  };
  // Accepted is one optional plus sign, at least one digit, and exactly ".jnl" in lower case.
  // Leading zeros are allowed, so several names can map to the same number; a value beyond 64 bits
  // gives nullopt instead of wrapping.
  const Case cases[] = {
      {"0.jnl", 0},
      {"12.jnl", 12},
      {"00012.jnl", 12},
      {"+12.jnl", 12},
      {"18446744073709551615.jnl", UINT64_MAX},
      {"18446744073709551616.jnl", std::nullopt},
      {".jnl", std::nullopt},
      {"+.jnl", std::nullopt},
      {"-1.jnl", std::nullopt},
      {"++1.jnl", std::nullopt},
      {"1 .jnl", std::nullopt},
      {"abc.jnl", std::nullopt},
      {"5.JNL", std::nullopt},
      {"5.jnl.tmp", std::nullopt},
      {"5", std::nullopt},
      {"jnl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_number(c.name), c.number) << c.name;
  EXPECT_EQ(journal_file_name(8), "8.jnl");
}

}  // namespace journal_writer_test
}  // namespace tavek::journal
