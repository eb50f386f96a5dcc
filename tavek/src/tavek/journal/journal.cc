/*
 * Keeps one JournalWriter behind a poisoning mutex and sends persisting and reading through it.
 * Both take the lock by way of lock_writer, which turns a poisoned lock into an error, while
 * with_compression locks directly. Destruction syncs through the same persist call.
 */
#include "tavek/journal/journal.h"

#include "base/log.h"

namespace tavek::journal {

namespace {
constexpr const char* kJournalTarget = "tavek::journal";
}  // namespace

TavekResult<std::shared_ptr<Journal>> Journal::create_new(base::fs::FileSystem& fs, const Path& path) {
  QV_TRACE(kJournalTarget, "Creating new journal at {}", path.string());
  if (path.has_parent_path()) {
    if (auto r = fs.create_dir_all(path.parent_path()); !r.ok()) {
      QV_ERROR(kJournalTarget, "Failed to create journal folder at {}: {}", path.string(), r.error().to_string());
      return TavekError(r.error());
    }
  }
  auto writer = QV_TRY(JournalWriter::create(fs, path));
  return from_writer(std::move(writer));
}

std::shared_ptr<Journal> Journal::from_writer(JournalWriter writer) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Journal>(new Journal(std::move(writer)));
}

Journal::~Journal() {
  QV_TRACE(kJournalTarget, "Dropping journal, trying to flush");
  // A destructor has no caller to hand an error to, so a failed sync ends in the log.
  auto r = persist(PersistMode::SyncAll);
  if (r.ok()) {
    QV_TRACE(kJournalTarget, "Flushed journal successfully");
  } else {
    QV_ERROR(kJournalTarget, "Flush error on drop: {}", r.error().debug());
  }
}

void Journal::with_compression(tree::CompressionType compression, uint64_t threshold) {
  writer_.lock()->set_compression(compression, threshold);
}

TavekResult<Journal::Guard> Journal::lock_writer() {
  auto guard = writer_.lock_unless_poisoned();
  if (!guard) return TavekError(TavekError::Poisoned{});
  return std::move(*guard);
}

TavekResult<void> Journal::persist(PersistMode mode) {
  auto guard = QV_TRY(lock_writer());
  return guard->persist(mode);
}

TavekResult<JournalBatchReader> Journal::get_reader() {
  base::fs::FileSystem* fs;
  Path path;
  {
    auto guard = QV_TRY(lock_writer());
    // Both are taken under the guard, which is released before the open below, so that writers
    // need not wait for the reader's file I/O.
    fs = &guard->file_system();
    path = guard->path();
  }
  auto reader = QV_TRY(JournalReader::open_read_only(*fs, path));
  return JournalBatchReader(std::move(reader));
}

}  // namespace tavek::journal
