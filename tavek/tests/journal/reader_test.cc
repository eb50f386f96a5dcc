/*
 * Checks how a journal file is read back after a crash or damage. JournalReader yields records one
 * by one and cuts the file where they stop making sense; JournalBatchReader groups them from Start
 * to End and hands out whole batches. Three outcomes are kept apart: an incomplete tail is cut
 * off, a complete batch that contradicts itself is refused with the file untouched, and a failed
 * read is returned without a cut. Most tests build a file from bytes, read it with read_all, and
 * compare the batches, the way it ended and the file afterwards.
 */
#include "tavek/journal/reader.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/text_testing.h"
#include "tavek/journal/testing/journal_testing.h"

namespace tavek::journal {
namespace journal_reader_test {

using namespace testing;

const base::fs::Path kPath = "/db/3.jnl";

// n must not exceed the size of b.
base::Bytes head(const base::Bytes& b, size_t n) { return base::Bytes(b.begin(), b.begin() + ptrdiff_t(n)); }
base::Bytes zeros(size_t n) { return base::Bytes(n, 0); }
// The 21 header bytes of an Item in keyspace 1, without key or value. The caller appends those and
// may announce lengths that are not there; only the low 16 bits of klen are stored.
base::Bytes raw_item_header(uint8_t value_type, uint8_t compression, uint32_t klen, uint32_t vlen, uint32_t slen) {
  base::Bytes out = {2, value_type, compression};
  base::append_le64(out, 1);
  out.push_back(uint8_t(klen));
  out.push_back(uint8_t(klen >> 8));
  base::append_le32(out, vlen);
  base::append_le32(out, slen);
  return out;
}

// 73 bytes: Start 13, items of 25 and 22, End 13. Described as seqno:[keyspace/key=value(value
// type)].
const base::Bytes kB1 = batch(10, {item(1, "a", "one"), item(2, "b", "")});
const std::string kB1Text = "10:[1/a=one(0) 2/b=(0)]";
// 51 bytes: Start 0..12, the item 13..37, End 38..50 with the tag, 8 bytes of checksum and 4 of
// trailer. The cuts in the cases below are measured against this.
const base::Bytes kB2 = batch(11, {item(1, "c", "two", 1)});
const std::string kB2Text = "11:[1/c=two(1)]";

// What a journal file yields and how long it is afterwards.
struct TornCase {
  const char* name;
  base::Bytes file;
  std::vector<std::string> batches;
  uint64_t length_after;
};

std::vector<TornCase> torn_cases() {
  // With the sizes above, b1 is 73 and b12 is 124.
  const size_t b1 = kB1.size();
  const size_t b12 = kB1.size() + kB2.size();
  const base::Bytes compressed = batch(8, {item(1, "k", std::string(300, 'q'), 0, true)});
  // What follows kB1 decides each case. Whatever does not complete a batch is cut back to 73, the
  // end of kB1 and not the end of the last good record. Nothing is searched for behind the bad
  // spot: after tag 7 or a second Start, the whole kB2 goes too. For the cuts, size - 14 leaves 37
  // bytes and loses the value's last byte, size - 8 leaves 4 checksum bytes, and size - 2 leaves
  // half the trailer. An empty batch is complete: 13 + 13 = 26 bytes, with the checksum of no
  // bytes.
  return {
      {"empty file", {}, {}, 0},
      {"one batch, nothing behind", kB1, {kB1Text}, b1},
      {"two batches and a zero tail", cat({kB1, kB2, zeros(4096)}), {kB1Text, kB2Text}, b12},
      {"cut inside a Start", cat({kB1, head(kB2, 5)}), {kB1Text}, b1},
      {"cut right after a Start", cat({kB1, head(kB2, 13)}), {kB1Text}, b1},
      {"cut inside an Item", cat({kB1, head(kB2, 13 + 10)}), {kB1Text}, b1},
      {"cut inside an Item's value", cat({kB1, head(kB2, kB2.size() - 14)}), {kB1Text}, b1},
      {"cut inside the End's checksum", cat({kB1, head(kB2, kB2.size() - 8)}), {kB1Text}, b1},
      {"cut inside the trailer", cat({kB1, head(kB2, kB2.size() - 2)}), {kB1Text}, b1},
      {"zeroed trailer", cat({kB1, head(kB2, kB2.size() - 4), zeros(4)}), {kB1Text}, b1},
      {"a lone Start", cat({kB1, start(1, 12)}), {kB1Text}, b1},
      {"a lone Start and zeros", cat({kB1, start(1, 12), zeros(100)}), {kB1Text}, b1},
      {"an Item with no Start", cat({kB1, item(1, "x", "y"), end(0)}), {kB1Text}, b1},
      {"a Clear with no Start", cat({kB1, clear(4)}), {kB1Text}, b1},
      {"an End with no Start", cat({kB1, end(0)}), {kB1Text}, b1},
      {"a Start inside a batch", cat({kB1, start(2, 12), item(1, "x", "y"), kB2}), {kB1Text}, b1},
      {"tag 7", cat({kB1, base::Bytes{7}, kB2}), {kB1Text}, b1},
      {"huge stored length", cat({kB1, start(1, 12), raw_item_header(0, 0, 1, 0xffffffff, 0xffffffff), hex("6b0102")}),
       {kB1Text}, b1},
      {"huge key length", cat({kB1, start(1, 12), raw_item_header(0, 0, 0xffff, 0, 0), hex("6b")}), {kB1Text}, b1},
      {"huge declared value length",
       cat({kB1, start(1, 12), raw_item_header(0, 1, 1, 0xffffffff, 4), hex("6b 40616263"), end(0)}), {kB1Text}, b1},
      {"invalid LZ4 block", cat({kB1, start(1, 12), raw_item_header(0, 1, 1, 100, 4), hex("6b f0ffffff"), end(0)}),
       {kB1Text}, b1},
      {"invalid value type", cat({kB1, start(1, 12), raw_item_header(3, 0, 1, 0, 0), hex("6b"), end(0)}), {kB1Text},
       b1},
      {"an empty batch", cat({start(0, 5), end(base::xxh3_64({}))}), {"5:[]"}, 26},
      {"clears count against the announced number",
       cat({batch(6, {clear(3), item(3, "k", "v"), clear(4)}), zeros(9)}), {"6:[3/k=v(0)] cleared:[3 4]"},
       uint64_t(13 + 9 + 23 + 9 + 13)},
      {"compressed values", cat({compressed, zeros(1)}), {"8:[1/k=" + std::string(300, 'q') + "(0)]"},
       compressed.size()},
  };
}

TEST(JournalBatchReader, TornTailsAreCutToTheLastCompleteBatch) {
  // Short reads must not be taken for the end of the file, so each case has to come out the same
  // with them.
  for (bool short_reads : {false, true}) {
    for (const auto& c : torn_cases()) {
      base::fs::FaultFileSystem fs;
      put_file(fs, kPath, c.file);
      fs.set_short_reads(short_reads);
      const ReadOutcome got = read_all(fs, kPath);
      // Switched off before the file itself is inspected below.
      fs.set_short_reads(false);
      EXPECT_EQ(got.batches, c.batches) << c.name;
      EXPECT_EQ(got.end, "end") << c.name;
      EXPECT_EQ(fs.metadata(kPath)->size, c.length_after) << c.name;
      // What is left is exactly the batches returned, cut for good.
      fs.power_cut();
      EXPECT_EQ(file_bytes(fs, kPath), head(c.file, c.length_after)) << c.name;
      // A second reading finds the same and cuts nothing more.
      const ReadOutcome again = read_all(fs, kPath);
      EXPECT_EQ(again.batches, c.batches) << c.name;
      EXPECT_EQ(fs.metadata(kPath)->size, c.length_after) << c.name;
    }
  }
}

// The read-only reader finds what the repairing one finds, and leaves every byte in place; a
// journal holds a batch exactly when it finds one.
TEST(JournalBatchReader, ReadOnlyReaderCutsNothing) {
  for (const auto& c : torn_cases()) {
    base::fs::FaultFileSystem fs;
    put_file(fs, kPath, c.file);
    // The last argument asks for the read-only reader.
    const ReadOutcome got = read_all(fs, kPath, true);
    EXPECT_EQ(got.batches, c.batches) << c.name;
    EXPECT_EQ(got.end, "end") << c.name;
    // An empty batch counts as well: what matters is a complete Start to End, not the number of
    // items.
    EXPECT_EQ(journal_holds_a_batch(fs, kPath).value(), !c.batches.empty()) << c.name;
    EXPECT_EQ(file_bytes(fs, kPath), c.file) << c.name;
  }
  // A whole batch that a replay refuses held a write all the same.
  base::fs::FaultFileSystem fs;
  base::Bytes refused = kB1;
  // The End is the last 13 bytes, with the checksum at 12 to 5 from the end. The trailer stays
  // intact, so the batch is complete but wrong.
  refused[refused.size() - 9] ^= 1;  // the End's checksum
  put_file(fs, kPath, refused);
  EXPECT_EQ(read_all(fs, kPath, true).end, "JournalRecovery(ChecksumMismatch)");
  EXPECT_TRUE(journal_holds_a_batch(fs, kPath).value());
  // A file that cannot be read is no answer.
  fs.fail(base::fs::FsOp::Read, EIO);
  EXPECT_EQ(journal_holds_a_batch(fs, kPath).error().get<TavekError::Io>()->error.code(), EIO);
  EXPECT_EQ(journal_holds_a_batch(fs, "/db/none.jnl").error().get<TavekError::Io>()->error.code(), ENOENT);
  EXPECT_EQ(file_bytes(fs, kPath), refused);
}

TEST(JournalBatchReader, APreallocatedFileEndsAtItsLastBatch) {
  base::fs::FaultFileSystem fs;
  base::Bytes file = cat({kB1, kB2});
  // The added bytes are zeros, and a zero tag is no record, so reading ends at 124 and the rest is
  // cut.
  file.resize(67'108'864);
  put_file(fs, kPath, file);
  const ReadOutcome got = read_all(fs, kPath);
  EXPECT_EQ(got.batches, (std::vector<std::string>{kB1Text, kB2Text}));
  EXPECT_EQ(got.end, "end");
  EXPECT_EQ(fs.metadata(kPath)->size, kB1.size() + kB2.size());
}

// Flips the bits of mask in one byte; at must lie inside b.
base::Bytes flip(base::Bytes b, size_t at, uint8_t mask = 0x01) {
  b[at] ^= mask;
  return b;
}

TEST(JournalBatchReader, InconsistentCompleteBatchesAreRefusedAndLeftAlone) {
  const base::Bytes b3 = batch(12, {item(5, "key", "value")});
  // Offsets inside b3: Start 0..12, Item 13.. (header 21, key 3, value 5), End.
  const size_t item_at = kB1.size() + 13;
  const base::Bytes file = cat({kB1, b3, zeros(64)});
  struct Case {
    const char* name;
    base::Bytes file;
    std::string error;
  };
  // In every case the trailer is whole, which separates damage from a torn write. Flipping the
  // value type turns 0 into 1, still a valid type, and vlen is not used for an uncompressed value,
  // so both decode and only the checksum catches them. The batch that is one item short has a
  // correct checksum, so its count alone refuses it. Those with too many carry a wrong checksum
  // but report the count, which is therefore checked first.
  const Case cases[] = {
      {"a flipped value byte", flip(file, item_at + 21 + 3 + 2), "JournalRecovery(ChecksumMismatch)"},
      {"a flipped key byte", flip(file, item_at + 21), "JournalRecovery(ChecksumMismatch)"},
      {"a flipped keyspace id byte", flip(file, item_at + 3, 0x80), "JournalRecovery(ChecksumMismatch)"},
      {"a value turned tombstone", flip(file, item_at + 1), "JournalRecovery(ChecksumMismatch)"},
      {"a flipped checksum byte", flip(file, kB1.size() + b3.size() - 6), "JournalRecovery(ChecksumMismatch)"},
      {"a flipped vlen byte", flip(file, item_at + 13), "JournalRecovery(ChecksumMismatch)"},
      {"a Start announcing 2 with 1 item",
       cat({kB1, start(2, 12), item(5, "k", "v"), end(base::xxh3_64(item(5, "k", "v"))), zeros(8)}),
       "JournalRecovery(InsufficientLength)"},
      {"a Start announcing 2 with 3 items",
       cat({kB1, start(2, 12), item(5, "a", "1"), item(5, "b", "2"), item(5, "c", "3"), end(0)}),
       "JournalRecovery(TooManyItems)"},
      {"a Start announcing 1 with an item and a clear", cat({kB1, start(1, 12), item(5, "a", "1"), clear(5), end(0)}),
       "JournalRecovery(TooManyItems)"},
  };
  for (const auto& c : cases) {
    base::fs::FaultFileSystem fs;
    put_file(fs, kPath, c.file);
    const ReadOutcome got = read_all(fs, kPath);
    EXPECT_EQ(got.batches, std::vector<std::string>{kB1Text}) << c.name;  // earlier batches come first
    EXPECT_EQ(got.end, c.error) << c.name;
    // Cutting here would throw away a batch that had been written completely, so the file must
    // stay as it was.
    EXPECT_EQ(file_bytes(fs, kPath), c.file) << c.name;  // byte-identical
  }
}

TEST(JournalBatchReader, RefusalsAreLoggedWithTheirReason) {
  auto receiver = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(receiver);
  base::fs::FaultFileSystem fs;
  const base::Bytes body = item(5, "k", "v");
  // 42 is not the checksum of this item. The message gives the stored number as expected and the
  // computed one as got; the latter covers the item without its Start.
  put_file(fs, kPath, cat({start(1, 1), body, end(42)}));
  EXPECT_EQ(read_all(fs, kPath).end, "JournalRecovery(ChecksumMismatch)");
  base::log::set_receiver(nullptr);
  bool found = false;
  for (const auto& e : receiver->events())
    if (e.target == "tavek::journal::batch_reader" && e.level == base::log::Level::Error) {
      EXPECT_EQ(e.text, "Invalid batch: checksum check failed, expected: 42, got: " +
                            std::to_string(base::xxh3_64(body)));
      found = true;
    }
  EXPECT_TRUE(found);
}

// A journal of several megabytes, read in windows of one: batches of every size, some across a
// window's end, one larger than a window, then a torn tail.
struct LongJournal {
  base::Bytes file;
  std::vector<std::string> batches;  // described
  uint64_t length = 0;               // of its complete batches
};

LongJournal long_journal() {
  LongJournal j;
  uint64_t seqno = 1;
  // text is everything after the opening bracket, closing bracket included, because clears are
  // listed behind it.
  auto add = [&](const std::vector<base::Bytes>& records, std::string text) {
    const base::Bytes b = batch(seqno, records);
    j.file.insert(j.file.end(), b.begin(), b.end());
    j.batches.push_back(std::to_string(seqno) + ":[" + text);
    ++seqno;
  };
  // Gives 30000 batches plus one more at 15000. The remainders 250 of 500 and 999 of 1000 never
  // meet, so 60 batches hold a clear and a tombstone-like entry of type 2, and 30 others a
  // compressed value. The borrowing test below repeats these formulas and must change with them.
  for (int i = 0; i < 30000; ++i) {
    // Keys and values on both sides of what a Slice holds inline (20 bytes).
    const std::string key = "key-" + std::to_string(i) + std::string(size_t(i % 3) * 10, 'k');
    const std::string value = std::string(size_t(i % 7) * 40, char('a' + i % 26));
    if (i % 500 == 250) {
      add({item(2, key, value), clear(3), item(3, key, "", 2)}, "2/" + key + "=" + value + "(0) 3/" + key + "=(2)] cleared:[3]");
    } else if (i % 1000 == 999) {
      const std::string packed(3000, char('A' + i % 26));
      add({item(1, key, packed, 0, true)}, "1/" + key + "=" + packed + "(0)]");
    } else {
      add({item(1, key, value)}, "1/" + key + "=" + value + "(0)]");
    }
    if (i == 15000) {
      const std::string huge(3 << 20, 'h');  // larger than a window
      add({item(4, "huge", huge), item(4, "after", "x")}, "4/huge=" + huge + "(0) 4/after=x(0)]");
    }
  }
  // Taken before the torn batch is added: this is where a repairing reader has to cut.
  j.length = j.file.size();
  const base::Bytes torn = batch(seqno, {item(1, "torn", std::string(100, 't'))});
  // Seven bytes are missing: the 4 of the trailer and the last 3 of the checksum.
  j.file.insert(j.file.end(), torn.begin(), torn.end() - 7);
  return j;
}

TEST(JournalBatchReader, LongJournalsReadAcrossWindowsAsRecordByRecord) {
  const LongJournal j = long_journal();
  ASSERT_GT(j.length, uint64_t(8) << 20);
  // Short reads; and the file size read for the windows failing, which only bounds them.
  for (bool short_reads : {false, true}) {
    base::fs::FaultFileSystem fs;
    put_file(fs, kPath, j.file);
    fs.set_short_reads(short_reads);
    if (short_reads) fs.fail(base::fs::FsOp::Size, EIO);
    // Declared outside the reader's scope, so the batches live on when the reader and its windows
    // are gone.
    std::vector<JournalBatch> held;
    {
      JournalBatchReader reader(JournalReader::open(fs, kPath).value());
      for (;;) {
        auto b = reader.next();
        ASSERT_TRUE(b.ok()) << b.error().debug();
        if (!b->has_value()) break;
        held.push_back(std::move(**b));
      }
    }
    // What was handed out stays whole after the reader is gone.
    ASSERT_EQ(held.size(), j.batches.size());
    for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(describe(held[i]), j.batches[i]) << "batch " << i;
    fs.set_short_reads(false);
    EXPECT_EQ(fs.metadata(kPath)->size, j.length);
    // Read in windows, a read per megabyte (12 in all); record by record, through an 8 KiB
    // buffer, it takes over 1000.
    if (!short_reads) {
      EXPECT_LT(fs.calls(base::fs::FsOp::Read), 100u);
    }
  }
}

// Borrowed items: the same batches, each whole until the next read; the long keys and values
// of batches decoded in the window borrow it (compressed values and batches larger than a
// window own theirs); owned copies outlast the reader.
TEST(JournalBatchReader, BorrowedItemsAreWholeUntilTheNextRead) {
  const LongJournal j = long_journal();
  base::fs::FaultFileSystem fs;
  put_file(fs, kPath, j.file);
  std::vector<std::string> got;
  std::vector<tree::Slice> owned;
  size_t borrowed = 0, counted = 0;
  {
    JournalBatchReader reader(JournalReader::open(fs, kPath).value());
    reader.borrow_items();
    // One batch is filled again on every call, so its items must be described and saved before the
    // next next_into.
    JournalBatch batch;
    for (;;) {
      auto more = reader.next_into(batch);
      ASSERT_TRUE(more.ok()) << more.error().debug();
      if (!*more) break;
      got.push_back(describe(batch));
      for (BatchItem& item : batch.items)
        for (tree::Slice* s : {&item.key, &item.value}) {
          // Short slices carry their bytes themselves and neither borrow nor share, so they are
          // left out of both counts.
          if (s->size() <= tree::Slice::kInlineSize) continue;
          // Picks which of the two counters to raise.
          ++(s->borrowed() ? borrowed : counted);
          // Every seventh slice takes the copying path, the others own() and a move. Moving a
          // borrowed slice without own() would keep it pointing at bytes that last only until the
          // next read.
          if (owned.size() % 7 == 0) {
            owned.push_back(*s);  // a copy counts its reference
          } else {
            s->own();
            owned.push_back(std::move(*s));
          }
        }
    }
  }
  EXPECT_EQ(got, j.batches);
  // The long keys and values in file order; the 30 compressed values and the one long value of
  // the batch larger than a window counted, the others borrowed.
  std::string all;
  for (const tree::Slice& s : owned) all += s.chars();
  std::string want;
  size_t long_ones = 0;
  // Applies the same length limit as the loop above, so both sides leave out the same short
  // slices.
  const auto add = [&](const std::string& s) {
    if (s.size() <= tree::Slice::kInlineSize) return;
    want += s;
    ++long_ones;
  };
  for (int i = 0; i < 30000; ++i) {
    const std::string key = "key-" + std::to_string(i) + std::string(size_t(i % 3) * 10, 'k');
    add(key);
    add(i % 1000 == 999 ? std::string(3000, char('A' + i % 26)) : std::string(size_t(i % 7) * 40, char('a' + i % 26)));
    // The second item of these batches repeats the key with an empty value, so only the key can
    // count.
    if (i % 500 == 250) add(key);
    if (i == 15000) add(std::string(3 << 20, 'h'));
  }
  // 30 values at remainder 999 among 30000, and the 3 MiB one.
  EXPECT_EQ(counted, 31u);
  EXPECT_EQ(borrowed, long_ones - 31);
  EXPECT_EQ(all.size(), want.size());
  // Compared as a plain condition, so a mismatch does not print megabytes.
  EXPECT_TRUE(all == want);
}

TEST(JournalBatchReader, AReadErrorInsideALongJournalIsReturnedWithoutACut) {
  const LongJournal j = long_journal();
  base::fs::FaultFileSystem fs;
  put_file(fs, kPath, j.file);
  fs.fail(base::fs::FsOp::Read, EIO, 2);
  const ReadOutcome got = read_all(fs, kPath);
  // Must hold before the next line, which takes that many entries from the front of j.batches.
  ASSERT_LT(got.batches.size(), j.batches.size());
  EXPECT_EQ(got.batches, std::vector<std::string>(j.batches.begin(), j.batches.begin() + ptrdiff_t(got.batches.size())));
  EXPECT_EQ(got.end.rfind("Io(", 0), 0u) << got.end;
  // Even the torn tail is still there. Taking the failed read for the end of the journal would
  // have cut off good batches behind it.
  EXPECT_EQ(file_bytes(fs, kPath), j.file);
}

TEST(JournalReader, FileErrorsAreReturnedWithoutACut) {
  // kB2 stops 7 bytes into its item, so there is a tail that a repairing reader would normally
  // cut.
  const base::Bytes file = cat({kB1, head(kB2, 20)});
  {
    base::fs::FaultFileSystem fs;
    put_file(fs, kPath, file);
    auto reader = JournalReader::open(fs, kPath).value();
    // Set after the file was opened, so the failure hits the reading of records.
    fs.fail(base::fs::FsOp::Read, EIO);
    auto r = reader.next();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<TavekError::Io>()->error.code(), EIO);
    EXPECT_EQ(file_bytes(fs, kPath), file);
  }
  {
    // The cut itself fails: Io, and the file keeps its tail.
    base::fs::FaultFileSystem fs;
    put_file(fs, kPath, file);
    fs.fail(base::fs::FsOp::SetLen, ENOSPC, 0, 10);
    const ReadOutcome got = read_all(fs, kPath);
    // The good batch is handed out before the cut is tried, so its failure does not lose it.
    EXPECT_EQ(got.batches, std::vector<std::string>{kB1Text});
    EXPECT_EQ(got.end.rfind("Io(Os { op: \"ftruncate\"", 0), 0u) << got.end;
    EXPECT_EQ(file_bytes(fs, kPath), file);
  }
  {
    base::fs::FaultFileSystem fs;
    EXPECT_EQ(read_all(fs, "/db/missing.jnl").end.rfind("Io(Os { op: \"open\"", 0), 0u);
  }
}

TEST(JournalReader, RecordsAndTheirEnd) {
  base::fs::FaultFileSystem fs;
  // 13 + 9 = 22 bytes of records with no End.
  put_file(fs, kPath, cat({start(1, 3), clear(9), zeros(3)}));
  auto reader = JournalReader::open(fs, kPath).value();
  auto a = reader.next().value();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->get<JournalMarker::Start>()->seqno, 3u);
  EXPECT_EQ(reader.last_valid_pos(), 13u);
  auto b = reader.next().value();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->get<JournalMarker::Clear>()->keyspace_id, 9u);
  EXPECT_EQ(reader.last_valid_pos(), 22u);
  EXPECT_FALSE(reader.next().value().has_value());  // the zero tag: the end, cut there
  // Read by itself, the record reader cuts behind the last good record, although the batch never
  // ended; the batch reader would cut back to where the batch began.
  EXPECT_EQ(fs.metadata(kPath)->size, 22u);
}

}  // namespace journal_reader_test
}  // namespace tavek::journal
