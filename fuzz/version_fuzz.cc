// Reads arbitrary bytes as a tree's version files. The first byte chooses what the rest is:
// even, the version file that "current" names (with its checksum; then also checked as the
// tree's open checks it, and rebuilt into a version from no open tables); odd, the "current"
// file itself, naming a valid version file. Any input must end in a recovered version or an error record: never a
// stop, a crash, a leak, undefined behaviour or an allocation out of proportion to the input.
// A recovered version always has 7 levels and no empty run.
// With VERSION_FUZZ_WRITE_SEEDS=<folder> it writes its seeds there instead (version files of
// fresh trees of both types, one listing tables, blob files and statistics, and pointer files)
// and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/version/version.h"
#include "vxa/checksum.h"
#include "vxa/reader.h"
#include "vxa/writer.h"

namespace {

using tavek::tree::version::TreeType;
using tavek::tree::version::Version;

const base::fs::Path kTree = "/tree";

void put(base::fs::FileSystem& fs, const base::fs::Path& path, base::ByteView bytes) {
  auto f = fs.open(path, base::fs::OpenMode::CreateTruncate);
  if (f.ok()) (void)(*f)->write(bytes);
}

// A "current" naming version `id`, whose file holds `version`.
void put_current(base::fs::FileSystem& fs, uint64_t id, base::ByteView version) {
  uint8_t b[tavek::tree::version::kCurrentFileSize] = {};
  base::store_le64(b, id);
  vxa::Checksum::of(version).store(b + 8);
  put(fs, kTree / "current", b);
}

// The version file of a tree whose L0 holds runs of tables 1, 2 (first run) and 3, with blob
// files 4 and 9 and their statistics; built section by section (no table files needed).
base::Bytes listing_version_file() {
  base::fs::FaultFileSystem fs;
  {
    auto f = fs.open("/v", base::fs::OpenMode::CreateNew).value();
    auto sink = base::fs::BufferedWriter::create(std::move(f)).value();
    vxa::ArchiveWriter archive(sink);
    base::Bytes tables{7, 2};
    auto table = [&](uint64_t id) {
      base::append_le64(tables, id);
      tables.push_back(0);
      tables.insert(tables.end(), 16, uint8_t(id));
      base::append_le64(tables, id * 10);
    };
    base::append_le32(tables, 2);
    table(1);
    table(2);
    base::append_le32(tables, 1);
    table(3);
    tables.insert(tables.end(), 6, 0);
    base::Bytes blobs;
    base::append_le32(blobs, 2);
    for (uint64_t id : {9, 4}) {
      base::append_le64(blobs, id);
      blobs.push_back(0);
      blobs.insert(blobs.end(), 16, uint8_t(id));
    }
    base::Bytes stats;
    base::append_le32(stats, 1);
    base::append_le64(stats, 4);
    base::append_le32(stats, 2);
    base::append_le64(stats, 100);
    base::append_le64(stats, 60);
    const std::pair<const char*, base::Bytes> sections[] = {
        {"format_version", {3}}, {"crate_version", {'3', '.', '1', '.', '9'}}, {"tree_type", {1}},
        {"level_count", {7}},    {"filter_hash_type", {0}},                     {"tables", tables},
        {"blob_files", blobs},   {"blob_gc_stats", stats}};
    for (const auto& [name, bytes] : sections)
      if (!archive.start(name).ok() || !archive.write(bytes).ok()) return {};
    if (!archive.finish().ok()) return {};
  }
  return base::fs::read_file(fs, "/v").value();
}

bool write_seeds(const std::string& folder) {
  auto& out = base::fs::posix_file_system();
  auto seed = [&](const std::string& name, uint8_t mode, base::ByteView bytes) {
    base::Bytes b{mode};
    b.insert(b.end(), bytes.begin(), bytes.end());
    auto f = out.open(base::fs::Path(folder) / name, base::fs::OpenMode::CreateTruncate);
    return f.ok() && (*f)->write(b).ok();
  };
  for (TreeType type : {TreeType::Standard, TreeType::Blob}) {
    base::fs::FaultFileSystem fs;
    if (!fs.create_dir_all(kTree).ok() || !Version(3, type).persist(fs, kTree).ok()) return false;
    const std::string name(debug_name(type));
    if (!seed("version-" + name, 0, base::fs::read_file(fs, kTree / "v3").value())) return false;
    if (!seed("current-" + name, 1, base::fs::read_file(fs, kTree / "current").value())) return false;
  }
  return seed("version-listing", 0, listing_version_file());
}

// Recovery must end in a version of 7 levels without empty runs, or an error record.
void recover(base::fs::FileSystem& fs) {
  auto r = Version::recover(fs, kTree);
  if (!r.ok()) {
    (void)r.error().to_string();
    return;
  }
  if (r->levels.size() != 7) __builtin_trap();
  size_t tables = 0;
  for (const auto& level : r->levels)
    for (const auto& run : level) {
      if (run.empty()) __builtin_trap();
      tables += run.size();
    }
  for (size_t i = 1; i < r->blob_files.size(); ++i)
    if (r->blob_files[i - 1].id > r->blob_files[i].id) __builtin_trap();
  // Without open tables, only a version that lists none can be rebuilt.
  auto v = tavek::tree::version::recover_levels(*r, {}, {});
  if (v.ok() != (tables == 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (auto folder = base::platform::env_var("VERSION_FUZZ_WRITE_SEEDS")) std::exit(write_seeds(*folder) ? 0 : 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteView rest(data + 1, size - 1);
  base::fs::FaultFileSystem fs;
  if (!fs.create_dir_all(kTree).ok()) __builtin_trap();
  try {
    if (data[0] % 2 == 0) {
      put(fs, kTree / "v5", rest);
      put_current(fs, 5, rest);
      recover(fs);
      auto toc = vxa::ArchiveReader::open(fs, kTree / "v5");
      if (toc.ok()) {
        auto m = tavek::tree::version::read_manifest(fs, kTree / "v5", *toc);
        if (m.ok() && (m->level_count != 7 || m->format_version < 1 || m->format_version > 3)) __builtin_trap();
      }
    } else {
      // A valid version file under the id the bytes name, when they name one.
      uint64_t id = 0;
      if (rest.size() >= 8) id = base::load_le64(rest.data());
      if (!Version(id, TreeType::Standard).persist(fs, kTree).ok()) __builtin_trap();
      const base::Bytes version = base::fs::read_file(fs, kTree / tavek::tree::version::version_file_name(id)).value();
      put(fs, kTree / "current", rest);
      auto r = Version::recover(fs, kTree);
      // The first 25 bytes count: the id, the checksum of the file it names, and a 0.
      const bool whole = rest.size() >= 25 && rest[24] == 0 &&
                         vxa::Checksum::load(rest.data() + 8) == vxa::Checksum::of(version);
      if (r.ok() != whole) __builtin_trap();
    }
  } catch (const base::Stop&) {
    __builtin_trap();  // file content must never stop the program
  }
  return 0;
}
