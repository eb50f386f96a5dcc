#include "tavek/replay.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "tavek/database.h"
#include "tavek/journal/manager.h"
#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/value.h"

namespace tavek {

namespace {

constexpr const char* kSealedTarget = "tavek::recovery";
constexpr const char* kActiveTarget = "tavek::db";
// The counter stops before it hands out a number with the top bit set: no write carries one.
constexpr uint64_t kSeqnoLimit = uint64_t(1) << 63;

// A keyspace a sealed journal touched and the highest batch sequence number that touched it.
struct Watermark {
  std::shared_ptr<Keyspace> keyspace;
  uint64_t seqno = 0;
};
// By keyspace id.
using WatermarkMap = std::map<uint64_t, Watermark>;

// Replays the batches of one journal into the keyspaces of `keyspaces`.
class JournalReplay {
 public:
  JournalReplay(DatabaseInner& db, const KeyspaceMap& keyspaces, const base::fs::Path& path, const char* target)
      : db_(db), keyspaces_(keyspaces), path_(path), target_(target) {}

  // Applies every batch `reader` delivers; with `watermarks`, records the keyspaces touched.
  TavekResult<void> run(journal::JournalBatchReader& reader, WatermarkMap* watermarks) {
    // A memtable holds each read window its entries borrow from once, rather than each entry
    // counting a reference; writes that go in one by one own theirs (add_item).
    reader.borrow_items();
    TavekResult<void> applied = apply_all(reader, watermarks);
    // Above every batch met, whichever keyspace it was for: new writes never reuse a number.
    if (highest_) db_.shared->seqno.fetch_max(*highest_ + 1);
    QV_TRY_VOID(std::move(applied));
    for (auto& [keyspace, target] : targets_) drain(target);
    return {};
  }

  TavekResult<void> apply_all(journal::JournalBatchReader& reader, WatermarkMap* watermarks) {
    journal::JournalBatch batch;
    while (QV_TRY(reader.next_into(batch))) QV_TRY_VOID(apply(batch, watermarks));
    return {};
  }

  // ERROR "Cannot replay journal {path}: {why} - recovery failed"; Unrecoverable.
  TavekError refuse(const std::string& why) const {
    QV_ERROR(target_, "Cannot replay journal {}: {} - recovery failed", path_.string(), why);
    return TavekError(TavekError::Unrecoverable{});
  }

 private:
  TavekResult<void> apply(journal::JournalBatch& batch, WatermarkMap* watermarks) {
    const uint64_t seqno = batch.seqno;
    if (seqno >= kSeqnoLimit) return refuse(fmt::format("sequence number {} is beyond any write's", seqno));
    if (!highest_ || *highest_ < seqno) highest_ = seqno;

    for (journal::BatchItem& item : batch.items) {
      // The previous item's keyspace without a result record: this loop runs once per write.
      Target* target = last_target_;
      if (!target || item.keyspace_id != last_id_) target = QV_TRY(resolve(item.keyspace_id));
      if (!target) continue;
      if (watermarks) record(*watermarks, item.keyspace_id, *target->keyspace, seqno);
      const std::optional<tree::ValueType> type = write_type(item);
      if (!type) return refuse(refusal(item, seqno));
      add_item(*target, item, *type, seqno);
    }
    for (uint64_t id : batch.cleared) {
      Target* target = QV_TRY(resolve(id));
      if (!target) continue;
      if (watermarks) record(*watermarks, id, *target->keyspace, seqno);
      // What the journal wrote before the clear goes in first, for the clear to empty.
      drain(*target);
      if (auto cleared = target->keyspace->tree().tree().clear(); !cleared.ok()) {
        QV_ERROR(target_, "Keyspace clear failed during recovery: {}", cleared.error().debug());
        return TavekError(cleared.error());
      }
    }
    return {};
  }

  // A keyspace of this journal and how its writes go into its memtable. A memtable that is
  // empty when its keyspace's writes begin (at the journal's start or after a clear: always so
  // far, as recovery seals or drops what each journal filled) is filled in one pass, with no
  // search per write: each write becomes a node at once, linked as it comes while the writes
  // come in key order, else all in key order at the drain (Memtable::BulkLoad). Any other
  // memtable takes each write as it comes.
  struct Target {
    Keyspace* keyspace = nullptr;
    bool started = false;  // the way the writes since the journal's start or the last clear go in is chosen
    std::optional<tree::memtable::Memtable::BulkLoad> load;
  };

  // Makes the keyspace's writes so far visible; the next write chooses its way in again.
  static void drain(Target& target) {
    target.started = false;
    if (!target.load) return;
    // Nothing rotates or clears a memtable during replay but replay itself, which drains first.
    QV_CHECK(target.keyspace->tree().tree().active_memtable().get() == &target.load->memtable(),
             "replayed memtable is no longer active");
    target.load->finish();
    target.load.reset();
  }

  // The type of a write replay takes, or nothing for an item no writer makes: the decoder lets
  // only known types through, but the writer never writes an indirection, nor an empty key.
  static std::optional<tree::ValueType> write_type(const journal::BatchItem& item) {
    const auto type = tree::value_type_from_byte(item.value_type);
    if (!type || *type == tree::ValueType::Indirection || item.key.size() == 0) return std::nullopt;
    return type;
  }

  // Why write_type takes no `item`.
  static std::string refusal(const journal::BatchItem& item, uint64_t seqno) {
    const auto type = tree::value_type_from_byte(item.value_type);
    if (!type || *type == tree::ValueType::Indirection)
      return fmt::format("an item of value type {} at seqno {}", item.value_type, seqno);
    return fmt::format("an item with an empty key at seqno {}", seqno);
  }

  // Adds the item, of `type` (write_type's), to its keyspace's writes.
  static void add_item(Target& target, journal::BatchItem& item, tree::ValueType type, uint64_t seqno) {
    // A tombstone keeps no value.
    if (type != tree::ValueType::Value) item.value = tree::Slice();
    if (!target.started) {
      target.started = true;
      if (auto memtable = target.keyspace->tree().tree().active_memtable(); memtable->is_empty())
        target.load.emplace(std::move(memtable));
    }
    if (target.load) {
      target.load->add(item.key, item.value, seqno, type);
    } else {
      auto entry = tree::InternalValue::from_components(std::move(item.key), std::move(item.value), seqno, type);
      // The item's bytes may be borrowed from the reader's window, which the next batch lets go.
      entry.key.user_key.own();
      entry.value.own();
      // Replay runs before any worker and before the database is handed out: no other writer.
      target.keyspace->tree().tree().append_entries(std::span(&entry, 1), true);
    }
  }

  // The open keyspace of `id`, or null; each id is looked up once per journal (the map is held
  // still meanwhile). Ids of one keyspace share its target.
  TavekResult<Target*> resolve(uint64_t id) {
    if (id == last_id_ && last_target_) return last_target_;
    if (auto it = resolved_.find(id); it != resolved_.end()) return remember(id, it->second);
    Target* target = nullptr;
    if (const std::optional<std::string> name = QV_TRY(db_.meta_keyspace.name_of(id))) {
      if (auto found = keyspaces_.find(*name); found != keyspaces_.end()) {
        target = &targets_[found->second.get()];
        target->keyspace = found->second.get();
      }
    }
    resolved_.emplace(id, target);
    return remember(id, target);
  }

  Target* remember(uint64_t id, Target* target) {
    last_id_ = id;
    last_target_ = target;
    return target;
  }

  // The id of the previous record is found without a lookup (a map's entries stay put).
  void record(WatermarkMap& watermarks, uint64_t id, Keyspace& keyspace, uint64_t seqno) {
    if (!last_mark_ || last_mark_id_ != id) {
      auto it = watermarks.find(id);
      if (it == watermarks.end()) it = watermarks.emplace(id, Watermark{keyspace.shared_from_this(), 0}).first;
      last_mark_ = &it->second;
      last_mark_id_ = id;
    }
    if (last_mark_->seqno < seqno) last_mark_->seqno = seqno;
  }

  DatabaseInner& db_;
  const KeyspaceMap& keyspaces_;
  const base::fs::Path& path_;
  const char* const target_;
  // Null for an id that resolved to no open keyspace; the map holds the keyspaces.
  std::unordered_map<uint64_t, Target*> resolved_;
  std::map<Keyspace*, Target> targets_;
  // The highest batch sequence number met; the counter is raised above it once the journal is
  // read (nothing reads the counter meanwhile).
  std::optional<uint64_t> highest_;
  uint64_t last_id_ = 0;
  Target* last_target_ = nullptr;  // of last_id_ when not null
  uint64_t last_mark_id_ = 0;
  Watermark* last_mark_ = nullptr;  // of last_mark_id_ when not null
};

// Raises the counter above everything `t` holds; DEBUG "Database seqno is now {n}".
void raise_above(DatabaseShared& shared, const tree::Tree& t, const char* target) {
  if (const auto highest = t.get_highest_seqno()) shared.seqno.fetch_max(*highest + 1);
  QV_DEBUG(target, "Database seqno is now {}", shared.seqno.get());
}

// The end of one sealed journal: each touched keyspace's memtable sealed, or dropped when its
// tables already hold the journal's writes. Returns the count sealed.
TavekResult<uint64_t> seal_recovered(DatabaseInner& db, const WatermarkMap& watermarks, const JournalReplay& replay) {
  uint64_t sealed_count = 0;
  for (const auto& [id, w] : watermarks) {
    const tree::Tree& t = w.keyspace->tree().tree();
    if (const auto persisted = t.get_highest_persisted_seqno(); persisted && *persisted >= w.seqno) {
      QV_TRACE(kSealedTarget, "Keyspace {} has higher seqno (Some({})), skipping", w.keyspace->name(), *persisted);
      // Nothing flushes during replay (a clear only empties the tables), so an older journal of
      // this keyspace, whose numbers lie below, was skipped too: no sealed memtable is dropped
      // with the active one.
      t.clear_active_memtable();
      continue;
    }
    const auto sealed = t.rotate_memtable();
    if (!sealed) continue;
    QV_TRACE(kSealedTarget, "Sealed active memtable of keyspace {}", w.keyspace->name());
    // Only a Clear record above the keyspace's later writes leaves the two apart.
    if (sealed->highest_seqno() != w.seqno)
      return replay.refuse(fmt::format("keyspace {} was cleared at seqno {}, above its later writes",
                                       w.keyspace->name(), w.seqno));
    raise_above(*db.shared, t, kSealedTarget);
    db.shared->write_buffer_size.allocate(sealed->size());
    ++sealed_count;
  }
  return sealed_count;
}

}  // namespace

TavekResult<void> replay_sealed_journals(DatabaseInner& db, const std::vector<base::fs::Path>& paths) {
  auto manager = db.shared->journal_manager->write();
  auto keyspaces = db.shared->keyspaces->read();
  for (const base::fs::Path& path : paths) {
    QV_DEBUG(kSealedTarget, "Recovering sealed journal: {}", path.string());
    const uint64_t size = QV_TRY(db.fs->metadata(path)).size;
    QV_DEBUG(kSealedTarget, "Reading sealed journal at {}", path.string());
    journal::JournalBatchReader reader(QV_TRY(journal::JournalReader::open_read_only(*db.fs, path)));

    JournalReplay replay(db, *keyspaces, path, kSealedTarget);
    WatermarkMap watermarks;
    QV_TRY_VOID(replay.run(reader, &watermarks));
    if (reader.valid_len() < size) db.journal_cuts.push_back({path, reader.valid_len()});

    QV_DEBUG(kSealedTarget, "Sealing recovered memtables");
    const uint64_t sealed = QV_TRY(seal_recovered(db, watermarks, replay));
    QV_DEBUG(kSealedTarget, "Recovered {} sealed memtables", sealed);

    std::vector<journal::JournalWatermark> marks;
    marks.reserve(watermarks.size());
    for (const auto& [id, w] : watermarks) marks.push_back({w.keyspace, w.seqno});
    manager->enqueue(journal::SealedJournal{path, std::move(marks), size});
    QV_DEBUG(kSealedTarget, "Requeued sealed journal at {}", path.string());
  }
  return {};
}

TavekResult<void> replay_active_journal(DatabaseInner& db, const KeyspaceMap& keyspaces,
                                        journal::JournalBatchReader reader) {
  QV_TRACE(kActiveTarget, "Recovering active memtables from active journal");
  const base::fs::Path path = reader.reader().path();
  JournalReplay replay(db, keyspaces, path, kActiveTarget);
  QV_TRY_VOID(replay.run(reader, nullptr));
  if (reader.valid_len() < QV_TRY(db.fs->metadata(path)).size) db.journal_cuts.push_back({path, reader.valid_len()});

  for (const auto& [name, keyspace] : keyspaces) {
    const tree::Tree& t = keyspace->tree().tree();
    const auto memtable = t.active_memtable();
    const uint64_t size = memtable->size();
    QV_TRACE(kActiveTarget, "Recovered active memtable of size {}B for keyspace {} ({} items)", size, name,
             memtable->len());
    db.shared->write_buffer_size.allocate(size);
    raise_above(*db.shared, t, kActiveTarget);
  }
  return {};
}

}  // namespace tavek
