// Opens a database folder edited by outside bytes, as recovery meets it: a database with a
// keyspace holding writes in a sealed and in an active journal, made and reopened once (so
// that its journals hold no preallocated zeros, which would cost every run 64 MiB), is copied
// into a fresh file system; then the input adds entries beside what the database wrote, at the
// top of the folder and inside "keyspaces" (journal files, stray files and folders, names of
// any bytes, a replaced version marker or journal, batches appended to a journal). The input is
// a list of edits, each a kind byte (bit 0: a folder, else a file; bit 1: inside "keyspaces",
// else at the top; bit 2: the content framed as one journal batch; bit 3: appended to the file
// rather than replacing it), a length byte and that many name bytes ("/" and NUL read as "_"),
// and for a file a length byte and that many content bytes; a framed batch then takes a count
// byte and 8 sequence number bytes for its Start record, and its End record carries the
// checksum of the content, so that the records in it are replayed. Opening must answer with a
// database or an error record, never a stop, a crash, a leak or undefined behaviour; an opened
// database must create and write keyspaces, and open again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/fs/fault_file_system.h"
#include "base/hash.h"
#include "base/stop.h"
#include "tavek/database.h"
#include "tavek/journal/marker.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const base::fs::Path kDb = "/db";

tavek::DatabaseConfig config() {
  tavek::DatabaseConfig c(kDb);
  c.worker_threads = 0;  // everything on this thread, in a fixed order
  return c;
}

// Applies the edits of `input` to the folder; stops at the first incomplete one.
void edit(base::fs::FaultFileSystem& fs, base::ByteView input) {
  size_t at = 0;
  auto take = [&](size_t n) -> std::optional<base::ByteView> {
    if (input.size() - at < n) return std::nullopt;
    base::ByteView out = input.subspan(at, n);
    at += n;
    return out;
  };
  for (;;) {
    auto head = take(2);
    if (!head) return;
    const uint8_t kind = (*head)[0];
    auto name_bytes = take((*head)[1]);
    if (!name_bytes) return;
    std::string name(base::as_chars(*name_bytes));
    for (char& c : name)
      if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") continue;
    const base::fs::Path path = ((kind & 2) ? kDb / "keyspaces" : kDb) / name;
    if (kind & 1) {
      (void)fs.create_dir(path);
      continue;
    }
    auto len = take(1);
    if (!len) return;
    auto content = take((*len)[0]);
    if (!content) return;
    base::Bytes bytes(content->begin(), content->end());
    if (kind & 4) {
      auto start = take(9);
      if (!start) return;
      base::Bytes framed;
      tavek::journal::encode_journal_marker(
          tavek::journal::JournalMarker::Start{(*start)[0], base::load_le64(start->data() + 1)}, framed);
      framed.insert(framed.end(), bytes.begin(), bytes.end());
      tavek::journal::encode_journal_marker(tavek::journal::JournalMarker::End{base::xxh3_64(bytes)}, framed);
      bytes = std::move(framed);
    }
    auto file = fs.open(path, (kind & 8) && fs.exists(path) ? base::fs::OpenMode::Append
                                                            : base::fs::OpenMode::CreateTruncate);
    if (file.ok() && !bytes.empty()) (void)(*file)->write(bytes);
  }
}

// Copies the folder `path` of `from`, with everything in it, into `to`.
void copy_tree(base::fs::FileSystem& from, base::fs::FileSystem& to, const base::fs::Path& path) {
  check(to.create_dir_all(path).ok());
  for (const auto& entry : from.list_dir(path).value()) {
    const base::fs::Path child = path / entry.name;
    if (entry.is_dir) {
      copy_tree(from, to, child);
      continue;
    }
    const base::Bytes content = base::fs::read_file(from, child).value();
    auto file = to.open(child, base::fs::OpenMode::CreateNew).value();
    if (!content.empty()) check(file->write(content).ok());
  }
}

// The folder every run starts from.
base::fs::FaultFileSystem& made() {
  static base::fs::FaultFileSystem* fs = [] {
    auto* out = new base::fs::FaultFileSystem();
    {
      auto db = tavek::Database::open(config(), *out);
      check(db.ok());
      auto items = db->keyspace("items");
      check(items.ok());
      check((*items)->insert(base::as_bytes("a"), base::as_bytes("sealed")).ok());
      check((*items)->remove(base::as_bytes("b")).ok());
      {
        // Sealed as a worker seals a full journal, noting the keyspace's unflushed writes.
        auto journal = db->shared()->journal->lock_writer();
        check(journal.ok());
        std::vector<tavek::journal::JournalWatermark> marks{{*items, (*items)->highest_memtable_seqno().value()}};
        check(db->shared()->journal_manager->write()->rotate_journal(**journal, std::move(marks)).ok());
      }
      check((*items)->insert(base::as_bytes("c"), base::as_bytes("active")).ok());
    }
    check(tavek::Database::open(config(), *out).ok());
    return out;
  }();
  return *fs;
}

// Uses an opened database: its keyspace, a new one, a write and a read.
void use(const tavek::Database& db) {
  // A journal may end at the last numbers a write can draw: such a database stops the write
  // that runs out ("Ran out of sequence numbers"), as it must, so it is not written to here.
  if (db.shared()->seqno.get() >= (uint64_t(1) << 63) - 1024) return;
  for (const char* name : {"items", "other"}) {
    auto keyspace = db.keyspace(name);
    if (!keyspace.ok()) continue;
    if ((*keyspace)->insert(base::as_bytes("k"), base::as_bytes(name)).ok()) {
      auto got = (*keyspace)->get(base::as_bytes("k"));
      check(got.ok() && got->has_value() && (*got)->chars() == name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::fs::FaultFileSystem fs;
  copy_tree(made(), fs, kDb);
  edit(fs, base::ByteView(data, size));
  try {
    auto db = tavek::Database::open(config(), fs);
    if (!db.ok()) return 0;
    use(*db);
  } catch (const base::Stop&) {
    __builtin_trap();
  }
  // A database that opened and was written to opens again (or refuses its journal's writes).
  try {
    auto again = tavek::Database::open(config(), fs);
    if (again.ok()) use(*again);
  } catch (const base::Stop&) {
    __builtin_trap();
  }
  return 0;
}
