// Power cuts at every file-system call of journal writing and of journal repair: after each
// cut the journals are read back and compared with what was written. What comes back is always
// a prefix of the writes, in order and byte for byte, holding at least every write that a
// successful sync (or rotation) had made durable; reading never fails, and a second reading
// after a repair finds the same.
#include <algorithm>

#include <gtest/gtest.h>

#include "tavek/journal/file_name.h"
#include "tavek/journal/journal.h"
#include "tavek/journal/manager.h"
#include "tavek/journal/testing/journal_testing.h"

namespace tavek::journal {
namespace journal_journal_crash_test {

using namespace testing;
using base::fs::FsOp;

struct Write {
  uint64_t keyspace;
  std::string key;
  std::string value;
  uint8_t value_type;
  PersistMode mode;
};

// Small and large values (the large ones compressed), every persist mode, a rotation after the
// fourth write.
std::vector<Write> workload() {
  std::vector<Write> out;
  const PersistMode modes[] = {PersistMode::Buffer, PersistMode::SyncData, PersistMode::SyncAll};
  for (int i = 0; i < 7; ++i) {
    std::string value = i % 3 == 1 ? std::string(3000 + i, char('a' + i)) : "v" + std::to_string(i);
    out.push_back({uint64_t(1 + i % 2), "key" + std::to_string(i), value, uint8_t(i == 5 ? 1 : 0), modes[i % 3]});
  }
  return out;
}
constexpr size_t kRotateAfter = 4;

std::string describe_write(const Write& w, uint64_t seqno) {
  JournalBatch b;
  b.seqno = seqno;
  b.items.push_back({w.keyspace, tree::Slice(w.key), tree::Slice(w.value), w.value_type});
  return describe(b);
}

// Runs the workload until the first failure. Returns how many leading writes are durable.
size_t run(base::fs::FaultFileSystem& fs, const std::vector<Write>& writes) {
  size_t durable = 0;
  auto journal = Journal::create_new(fs, "/db/0.jnl");
  if (!journal.ok()) return 0;
  (*journal)->with_compression(tree::CompressionType::Lz4, 1024);
  JournalManager manager(fs);
  for (size_t i = 0; i < writes.size(); ++i) {
    auto w = (*journal)->lock_writer().value();
    const Write& x = writes[i];
    if (!w->write_raw(x.keyspace, base::as_bytes(x.key), base::as_bytes(x.value), x.value_type, i).ok()) break;
    if (!w->persist(x.mode).ok()) break;
    if (x.mode != PersistMode::Buffer) durable = i + 1;
    if (i + 1 == kRotateAfter) {
      if (!manager.rotate_journal(*w, {}).ok()) break;
      durable = i + 1;
    }
  }
  return durable;  // the journal's release tries a last sync; it may fail
}

// Every journal of the folder, oldest first, read through the batch reader.
ReadOutcome recover(base::fs::FileSystem& fs) {
  ReadOutcome all;
  all.end = "end";
  auto entries = fs.list_dir("/db");
  if (!entries.ok()) return all;
  std::vector<std::pair<uint64_t, std::string>> journals;
  for (const auto& e : *entries)
    if (auto n = journal_number(e.name)) journals.emplace_back(*n, e.name);
  std::sort(journals.begin(), journals.end());
  for (const auto& [n, name] : journals) {
    ReadOutcome one = read_all(fs, base::fs::Path("/db") / name);
    all.batches.insert(all.batches.end(), one.batches.begin(), one.batches.end());
    if (one.end != "end") {
      all.end = one.end;
      break;
    }
  }
  return all;
}

void check(const ReadOutcome& got, const std::vector<Write>& writes, size_t durable, const std::string& where) {
  ASSERT_EQ(got.end, "end") << where;
  ASSERT_LE(got.batches.size(), writes.size()) << where;
  ASSERT_GE(got.batches.size(), durable) << where;
  for (size_t i = 0; i < got.batches.size(); ++i) ASSERT_EQ(got.batches[i], describe_write(writes[i], i)) << where;
}

base::Bytes first_bytes(const base::Bytes& b, size_t n) { return base::Bytes(b.begin(), b.begin() + ptrdiff_t(n)); }

base::fs::FaultFileSystem& fresh(std::unique_ptr<base::fs::FaultFileSystem>& fs) {
  fs = std::make_unique<base::fs::FaultFileSystem>();
  make_dir(*fs, "/db");
  return *fs;
}

TEST(JournalCrash, WithoutAFaultEveryWriteIsThere) {
  const auto writes = workload();
  std::unique_ptr<base::fs::FaultFileSystem> fs;
  auto& f = fresh(fs);
  run(f, writes);
  f.power_cut();
  // The release synced the writes that were only handed to the operating system.
  check(recover(f), writes, writes.size(), "no fault");
}

// One suite per kind of call, so that the cuts spread over the test runner's processes.
class JournalCrashAt : public ::testing::TestWithParam<FsOp> {};

TEST_P(JournalCrashAt, PowerCutAtEveryCallOfWriting) {
  const FsOp op = GetParam();
  const auto writes = workload();
  std::unique_ptr<base::fs::FaultFileSystem> fs;
  size_t cuts = 0;
  for (uint64_t k = 0;; ++k) {
    auto& f = fresh(fs);
    const uint64_t before = f.calls(op);
    f.fail(op, EIO, k, UINT64_MAX);  // the k-th call and every later one fail: the machine is going down
    const size_t durable = run(f, writes);
    if (f.calls(op) - before <= k) break;  // the run never reached a k-th call
    f.clear_faults();
    f.power_cut();
    ++cuts;
    const std::string where = "call " + std::to_string(k);
    const ReadOutcome got = recover(f);
    check(got, writes, durable, where);
    // Repaired for good: reading again finds the same.
    EXPECT_EQ(recover(f).batches, got.batches) << where;
    // And appending goes on right behind the last complete batch of the newest journal.
    const auto active = f.exists("/db/1.jnl") ? "/db/1.jnl" : "/db/0.jnl";
    if (f.exists(active)) {
      auto w = JournalWriter::open_recovered(f, active).value();
      ASSERT_TRUE(w.write_raw(9, base::as_bytes("after"), base::as_bytes("cut"), 0, 99).ok());
      ASSERT_TRUE(w.persist(PersistMode::SyncAll).ok());
      f.power_cut();
      const ReadOutcome more = recover(f);
      ASSERT_EQ(more.batches.size(), got.batches.size() + 1) << where;
      EXPECT_EQ(more.batches.back(), "99:[9/after=cut(0)]") << where;
    }
  }
  // The calls that writing, rotating and syncing make are each cut at least once.
  const FsOp reached[] = {FsOp::Open, FsOp::Write, FsOp::SyncData, FsOp::SyncAll, FsOp::SetLen, FsOp::SyncDir};
  if (std::find(std::begin(reached), std::end(reached), op) != std::end(reached)) {
    EXPECT_GT(cuts, 0u);
  }
}

static_assert(base::fs::kFsOpCount == 19, "every kind of call gets its suite below");
std::string op_name(const ::testing::TestParamInfo<FsOp>& info) {
  static const char* const kNames[] = {"Open",    "TempFile",  "Read",       "Write",     "Position",
                                       "SyncData", "SyncAll",   "Size",       "SetLen",    "Lock",
                                       "Unlock",   "CreateDir", "SyncDir",    "Rename",    "RemoveFile",
                                       "RemoveDir", "ListDir",  "Metadata",   "Canonicalize"};
  return kNames[size_t(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Calls, JournalCrashAt,
                         ::testing::Values(FsOp::Open, FsOp::TempFile, FsOp::Read, FsOp::Write, FsOp::Position,
                                           FsOp::SyncData, FsOp::SyncAll, FsOp::Size, FsOp::SetLen, FsOp::Lock,
                                           FsOp::Unlock, FsOp::CreateDir, FsOp::SyncDir, FsOp::Rename,
                                           FsOp::RemoveFile, FsOp::RemoveDir, FsOp::ListDir, FsOp::Metadata,
                                           FsOp::Canonicalize),
                         op_name);

TEST(JournalCrash, PowerCutAtEveryCallOfRepair) {
  // A journal with three complete batches and a torn fourth, behind which lie zeros.
  const base::Bytes good = cat({batch(0, {item(1, "a", "1")}), batch(1, {item(1, "b", std::string(5000, 'x'), 0, true)}),
                                batch(2, {item(2, "c", "")})});
  base::Bytes file = cat({good, first_bytes(batch(3, {item(1, "d", "4")}), 20)});
  file.resize(file.size() + 512);
  const std::vector<std::string> expected = {"0:[1/a=1(0)]", "1:[1/b=" + std::string(5000, 'x') + "(0)]",
                                             "2:[2/c=(0)]"};
  std::unique_ptr<base::fs::FaultFileSystem> fs;
  for (FsOp op : {FsOp::Open, FsOp::Read, FsOp::Size, FsOp::SetLen, FsOp::SyncAll}) {
    for (uint64_t k = 0;; ++k) {
      auto& f = fresh(fs);
      put_file(f, "/db/0.jnl", file);
      const uint64_t before = f.calls(op);
      f.fail(op, EIO, k, UINT64_MAX);
      const ReadOutcome first = read_all(f, "/db/0.jnl");
      if (f.calls(op) - before <= k) break;
      f.clear_faults();
      f.power_cut();
      const std::string where = "op " + std::to_string(int(op)) + " call " + std::to_string(k);
      // The interrupted reading returned at most the good batches, then an error or the end.
      ASSERT_LE(first.batches.size(), expected.size()) << where;
      for (size_t i = 0; i < first.batches.size(); ++i) EXPECT_EQ(first.batches[i], expected[i]) << where;
      // Whatever the cut left, a reading now returns every good batch and leaves exactly them.
      const ReadOutcome again = read_all(f, "/db/0.jnl");
      EXPECT_EQ(again.batches, expected) << where;
      EXPECT_EQ(again.end, "end") << where;
      EXPECT_EQ(file_bytes(f, "/db/0.jnl"), good) << where;
    }
  }
}

}  // namespace journal_journal_crash_test
}  // namespace tavek::journal
