// Opens tree folders that outside bytes have changed. Each input starts from the same tree
// folder (two tables, a few version files; a blob tree with blob files too when the first
// byte's top bit is set) and is read as a list of edits of it: files added to the folder, to
// "tables" or to "blobs" under names taken from the input, folders added, files removed,
// truncated, rewritten or with a byte flipped. The edited folder is then opened as a tree, and
// when that succeeds, read (by key and by range), ingested into, written, flushed, compacted
// (leveled, FIFO and major, relocating a blob tree's stale blob files) and reopened. Whatever the folder
// holds, the tree must open or refuse with an error record:
// never a stop, a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "tavek/tree/any_ingestion.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/tree.h"

namespace {

using base::fs::Path;
using tavek::tree::AnyIngestion;
using tavek::tree::AnyTree;
using tavek::tree::Config;
using tavek::tree::SequenceNumberCounter;
using tavek::tree::Tree;

const Path kTree = "/tree";
const char* const kKeys[] = {"apple", "banana", "cherry", "damson", "elder"};

// Reads the input front to back; past its end every read gives zeros and empty strings.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
  std::string bytes(size_t max) {
    const size_t n = std::min<size_t>(byte() % (max + 1), size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Env {
  base::fs::FaultFileSystem fs;
  SequenceNumberCounter seqno{1};
  SequenceNumberCounter visible{1};
  bool blob = false;
  Config config() const {
    Config c(kTree, seqno, visible);
    // Values of 16 bytes or more in blob files of a few records each, relocated by a merge once
    // a quarter of one is stale.
    if (blob) c.kv_separation_options = tavek::tree::KvSeparationOptions{200, 16, 0.25f, 1.0f, {}};
    return c;
  }
  tavek::tree::TreeResult<AnyTree> open() { return config().open_any(fs); }
};

// Writes every key with a value of `len` bytes: into the memtable of a plain tree, by an
// ingestion into a blob tree.
void write_all(Env& env, const AnyTree& tree, size_t len) {
  if (!tree.is_blob_tree()) {
    for (const char* k : kKeys)
      tree.tree().insert(base::as_bytes(std::string_view(k)), base::as_bytes(std::string(len, 'v')), env.seqno.next());
    return;
  }
  AnyIngestion ingestion = AnyIngestion::create(tree).value();
  for (const char* k : kKeys)
    if (!ingestion.write(base::as_bytes(std::string_view(k)), base::as_bytes(std::string(len, 'v'))).ok()) return;
  (void)std::move(ingestion).finish();
}

// The starting folder: versions 0 to 3 written, tables 0 and 1 listed by version 2, a clear
// and one more table in version 4 (a blob tree has more versions, and blob files).
void build(Env& env) {
  AnyTree any = env.open().value();
  const Tree& tree = any.tree();
  for (int round = 0; round < 3; ++round) {
    if (round == 2) (void)tree.clear();
    write_all(env, any, 20 * round + 3);
    tree.remove(base::as_bytes(std::string_view(kKeys[round])), env.seqno.next());
    tree.rotate_memtable();
    (void)any.flush(tree.get_flush_lock(), 0);
  }
}

// A file name from the input, or nothing when it cannot name a file in one folder.
std::optional<std::string> file_name(Input& in) {
  std::string name = in.bytes(12);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

void write_file(base::fs::FileSystem& fs, const Path& path, std::string_view content) {
  auto f = fs.open(path, base::fs::OpenMode::CreateTruncate);
  if (f.ok()) (void)(*f)->write(base::as_bytes(content));
}

void edit(Env& env, Input& in) {
  std::vector<Path> files;
  for (const Path& folder : {kTree, kTree / "tables", kTree / "blobs"}) {
    auto listing = env.fs.list_dir(folder);
    if (!listing.ok()) continue;
    for (const auto& e : *listing)
      if (!e.is_dir) files.push_back(folder / e.name);
  }
  const uint8_t op = in.byte() % 7;
  const uint8_t folder_choice = in.byte() % 3;
  const Path folder = folder_choice == 2 ? kTree / "blobs" : folder_choice == 1 ? kTree / "tables" : kTree;
  if (op == 0 || op == 1) {
    auto name = file_name(in);
    if (!name) return;
    if (op == 0)
      write_file(env.fs, folder / *name, in.bytes(64));
    else
      (void)env.fs.create_dir(folder / *name);
    return;
  }
  if (files.empty()) return;
  const Path& file = files[in.byte() % files.size()];
  auto content = base::fs::read_file(env.fs, file);
  if (!content.ok()) return;
  std::string bytes(content->begin(), content->end());
  switch (op) {
    case 2:
      if (!bytes.empty()) bytes[in.u16() % bytes.size()] ^= char(in.byte() | 1);
      break;
    case 3:
      bytes.resize(bytes.empty() ? 0 : in.u16() % bytes.size());
      break;
    case 4:
      bytes = in.bytes(255);
      break;
    case 5:
      (void)env.fs.remove_file(file);
      return;
    default:
      // The same content under another name in the other folder.
      if (auto name = file_name(in)) {
        const Path other = file.parent_path() == kTree ? kTree / "tables" : kTree;
        write_file(env.fs, other / *name, bytes);
      }
      return;
  }
  write_file(env.fs, file, bytes);
}

// An opened tree must serve point and range reads, ingestions, writes, flushes and compactions,
// and reopen after them.
void use(Env& env, const AnyTree& any) {
  for (const char* k : kKeys) {
    auto v = any.get(base::as_bytes(std::string_view(k)), UINT64_MAX);
    if (v.ok()) (void)*v;
  }
  if (auto ingestion = AnyIngestion::create(any); ingestion.ok()) {
    if (ingestion->write(base::as_bytes(std::string_view("grape")), base::as_bytes(std::string(40, 'g'))).ok())
      (void)std::move(*ingestion).finish();
  }
  const Tree& tree = any.tree();
  tree.insert(base::as_bytes(std::string_view("fig")), base::as_bytes(std::string_view("1")), env.seqno.next());
  tree.insert(base::as_bytes(std::string_view("kiwi")), base::as_bytes(std::string(30, 'k')), env.seqno.next());
  tree.rotate_memtable();
  (void)any.flush(tree.get_flush_lock(), env.seqno.get());
  (void)tree.get_highest_seqno();
  // Two merges of everything: the first counts stale blobs, the second relocates the live blobs
  // of a blob tree's stale files, reading them from the folder.
  for (int n = 0; n < 2; ++n)
    if (auto merged = tree.major_compact(1 << 20, env.seqno.get()); !merged.ok()) (void)merged.error().debug();
  // Range reads over whatever the tables hold, from both ends, stopping at the first error.
  for (const char* prefix : {"", "b", "fig"}) {
    tavek::tree::TreeIter it =
        tree.create_range(tavek::tree::read::prefix_to_range(base::as_bytes(std::string_view(prefix))));
    for (int n = 0;; ++n) {
      auto step = n % 3 == 2 ? it.next_back() : it.next();
      if (!step.ok()) {
        (void)step.error().debug();
        break;
      }
      if (!*step) break;
      if (const auto* blob = any.blob_tree()) {
        auto resolved = blob->resolve_item(std::move(**step), it.super_version().version);
        if (!resolved.ok()) (void)resolved.error().debug();
      }
    }
  }
  // Compactions read every table they merge; each either installs its result or fails with a
  // record. FIFO first, while level 0 still holds tables: it drops the oldest down to 2 KiB.
  (void)tree.compact(std::make_shared<tavek::tree::compaction::FifoCompaction>(2048, std::nullopt), env.seqno.get());
  (void)tree.compact(std::make_shared<tavek::tree::compaction::LeveledCompaction>(), env.seqno.get());
  (void)tree.major_compact(64 << 20, env.seqno.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env env;
  env.blob = size > 0 && (data[0] & 0x80) != 0;
  try {
    build(env);
    Input in(data, size);
    for (int n = 0; n < 8 && !in.done(); ++n) edit(env, in);
    {
      auto tree = env.open();
      if (!tree.ok()) {
        (void)tree.error().to_string();
        return 0;
      }
      use(env, *tree);
    }
    auto again = env.open();
    if (again.ok()) use(env, *again);
  } catch (const base::Stop&) {
    __builtin_trap();  // what a folder holds must never stop the program
  }
  return 0;
}
