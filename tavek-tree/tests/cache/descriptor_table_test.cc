/*
 * Checks the table of shared open file handles against a file system that counts its opens. The
 * tests write small files, put handles in under a tree id and a file id, and then look at which
 * lookups hit, what removal drops and how long a handle lives. read_table plays the reader's part
 * of lookup, open on a miss, read and insert, so the number of opens shows how often the table
 * missed.
 */
#include "tavek/tree/cache/descriptor_table.h"

#include <string>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"

namespace tavek::tree::cache {
namespace cache_descriptor_table_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using base::fs::OpenMode;

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the calling test goes on.
void write_file(FaultFileSystem& fs, const char* path, std::string_view content) {
  auto f = fs.open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->write(base::as_bytes(content)).ok());
}

// A table read as the table reader does it: the shared handle, or the file opened on a miss
// and added after the read.
std::string read_table(DescriptorTable& t, FaultFileSystem& fs, uint64_t table_id) {
  auto handle = t.access_for_table(1, table_id);
  bool opened = false;
  if (!handle) {
    auto f = fs.open("/t" + std::to_string(table_id), OpenMode::Read);
    if (!f.ok()) return "open failed";
    handle = DescriptorTable::FileHandle(std::move(*f));
    opened = true;
  }
  uint8_t buf[16];
  auto n = (*handle)->read_at(0, buf, sizeof buf);
  if (!n.ok()) return "read failed";
  // Inserting comes after the read, so a file that could not be read leaves no entry behind. A
  // handle that came from the table is not inserted again.
  if (opened) t.insert_for_table(1, table_id, *handle);
  // The buffer has no terminating zero, so the length must come from the read. Contents longer
  // than 16 bytes would come back cut off.
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

TEST(DescriptorTable, CapacityOneStillReadsAlternatingTables) {
  FaultFileSystem fs;
  write_file(fs, "/t1", "table one");
  write_file(fs, "/t2", "table two");
  auto t = DescriptorTable::create(1);
  EXPECT_EQ(t->capacity(), 1u);
  // Taken after the files are written, because write_file opens them through the same file system.
  // Ten rounds of two misses then make exactly 20 opens.
  const uint64_t opens_before = fs.calls(FsOp::Open);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(read_table(*t, fs, 1), "table one");
    EXPECT_EQ(read_table(*t, fs, 2), "table two");
    EXPECT_EQ(t->len(), 1u);
  }
  // Every read missed: the other table had taken the one place.
  EXPECT_EQ(fs.calls(FsOp::Open) - opens_before, 20u);
  // Reading one table again and again opens it once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_table(*t, fs, 2), "table two");
  // Table 2 was read last in the loop and still holds the one place, so these five reads all hit
  // and the count stays at 20.
  EXPECT_EQ(fs.calls(FsOp::Open) - opens_before, 20u);
}

TEST(DescriptorTable, KindsAreSeparateAndRemoveDropsOneEntry) {
  FaultFileSystem fs;
  write_file(fs, "/t5", "table five");
  write_file(fs, "/b5", "blob file five");
  auto t = DescriptorTable::create(DescriptorTable::kTreeCapacity);
  auto table = DescriptorTable::FileHandle(std::move(*fs.open("/t5", OpenMode::Read)));
  auto blob = DescriptorTable::FileHandle(std::move(*fs.open("/b5", OpenMode::Read)));
  t->insert_for_table(1, 5, table);
  t->insert_for_blob_file(1, 5, blob);
  // Comparing the raw pointers proves that the very handle put in comes back, and that the table
  // and the blob file with the same ids did not overwrite each other.
  EXPECT_EQ(t->access_for_table(1, 5)->get(), table.get());
  EXPECT_EQ(t->access_for_blob_file(1, 5)->get(), blob.get());
  EXPECT_FALSE(t->access_for_table(2, 5));
  EXPECT_FALSE(t->access_for_blob_file(1, 6));

  EXPECT_TRUE(t->remove_for_table(1, 5));
  EXPECT_FALSE(t->remove_for_table(1, 5));
  EXPECT_FALSE(t->access_for_table(1, 5));
  EXPECT_EQ(t->access_for_blob_file(1, 5)->get(), blob.get());
  EXPECT_TRUE(t->remove_for_blob_file(1, 5));
  EXPECT_EQ(t->len(), 0u);
}

TEST(DescriptorTable, HandleOutlivesItsEntry) {
  FaultFileSystem fs;
  write_file(fs, "/t1", "still readable");
  auto t = DescriptorTable::create(1);
  // The handle is passed as a temporary so that the test keeps no reference of its own; otherwise
  // the count of 1 below would not hold.
  t->insert_for_table(1, 1, DescriptorTable::FileHandle(std::move(*fs.open("/t1", OpenMode::Read))));
  auto held = *t->access_for_table(1, 1);
  t->remove_for_table(1, 1);
  EXPECT_EQ(held.use_count(), 1);  // the table let go; the reader's handle is the last
  uint8_t buf[14];
  ASSERT_EQ(*held->read_at(0, buf, sizeof buf), 14u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 14), "still readable");
}

}  // namespace cache_descriptor_table_test
}  // namespace tavek::tree::cache
