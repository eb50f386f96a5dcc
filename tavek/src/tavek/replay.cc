#include "tavek/replay.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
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
    // counting a reference; writes kept for later own theirs (add_item).
    reader.borrow_items();
    TavekResult<void> applied = apply_all(reader, watermarks);
    // Above every batch met, whichever keyspace it was for: new writes never reuse a number.
    if (highest_) db_.shared->seqno.fetch_max(*highest_ + 1);
    QV_TRY_VOID(std::move(applied));
    for (auto& [keyspace, target] : targets_) {
      drain(target);
      target.pending = {};
      target.load.reset();
    }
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

  // A keyspace of this journal and its writes not yet in its memtable. Replay inserts them in
  // key order, which costs a walk in order instead of a search per write in a memtable filled
  // in any order; the content is the same, as an equal key and sequence number keeps its file
  // order (the later one replaces the earlier). Drained before a clear of the keyspace and at
  // the end of the journal, so that they hold at most one journal's writes: 64 bytes each
  // besides the bytes they share with the memtable, and while they are sorted 24 more. A deque,
  // so that they are never moved as they grow.
  //
  // A memtable that is empty when its keyspace's writes begin (at the journal's start or after
  // a clear: always so far, as recovery seals or drops what each journal filled) is rather
  // filled in one pass, with no search per write: each write becomes a node at once, linked as
  // it comes while the writes come in key order, else all in key order at the drain
  // (Memtable::BulkLoad).
  struct Target {
    Keyspace* keyspace = nullptr;
    bool started = false;  // the way the writes since the journal's start or the last clear go in is chosen
    std::optional<tree::memtable::Memtable::BulkLoad> load;
    std::deque<tree::InternalValue> pending;
  };

  // Entries handed to the memtable at a time, moved out of the pending ones in key order.
  static constexpr size_t kDrainRun = 16384;

  static void drain(Target& target) {
    target.started = false;
    if (target.load) {
      // Nothing rotates or clears a memtable during replay but replay itself, which drains first.
      QV_CHECK(target.keyspace->tree().tree().active_memtable().get() == &target.load->memtable(),
               "replayed memtable is no longer active");
      target.load->finish();
      target.load.reset();
      return;
    }
    std::deque<tree::InternalValue>& pending = target.pending;
    if (pending.empty()) return;
    const auto before = [](const tree::InternalValue& a, const tree::InternalValue& b) {
      if (const auto c = tree::Slice::compare(a.key.user_key, b.key.user_key); c != 0) return c < 0;
      return a.seqno() > b.seqno();
    };
    // Sorted as small handles, mostly decided by the keys' first sixteen bytes, rather than by
    // moving the entries around; equal keys and sequence numbers keep their file order. None
    // when the entries came in order.
    struct Handle {
      uint64_t head[2];  // the key's first sixteen bytes, big-endian words, zero-padded
      size_t index;
    };
    std::vector<Handle> handles;
    if (!std::is_sorted(pending.begin(), pending.end(), before)) {
      handles.resize(pending.size());
      for (size_t i = 0; i < pending.size(); ++i) {
        const base::ByteView key = pending[i].key.user_key.view();
        uint8_t head[16] = {};
        std::memcpy(head, key.data(), std::min<size_t>(key.size(), sizeof head));
        handles[i] = {{base::load_be64(head), base::load_be64(head + 8)}, i};
      }
      std::sort(handles.begin(), handles.end(), [&](const Handle& a, const Handle& b) {
        if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
        const tree::InternalValue &x = pending[a.index], &y = pending[b.index];
        if (before(x, y)) return true;
        if (before(y, x)) return false;
        return a.index < b.index;
      });
    }
    std::vector<tree::InternalValue> run;
    run.reserve(std::min(pending.size(), kDrainRun));
    for (size_t i = 0; i < pending.size(); ++i) {
      run.push_back(std::move(pending[handles.empty() ? i : handles[i].index]));
      if (run.size() == kDrainRun || i + 1 == pending.size()) {
        // Replay runs before any worker and before the database is handed out: no other writer.
        target.keyspace->tree().tree().append_entries(run, true);
        run.clear();
      }
    }
    pending.clear();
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
    tree::Slice value = type == tree::ValueType::Value ? std::move(item.value) : tree::Slice();
    auto entry = tree::InternalValue::from_components(std::move(item.key), std::move(value), seqno, type);
    if (!target.started) {
      target.started = true;
      if (auto memtable = target.keyspace->tree().tree().active_memtable(); memtable->is_empty())
        target.load.emplace(std::move(memtable));
    }
    if (target.load) {
      target.load->add(entry);
    } else {
      // The item's bytes may be borrowed from the reader's window, which the next batch lets go.
      entry.key.user_key.own();
      entry.value.own();
      target.pending.push_back(std::move(entry));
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
    journal::JournalBatchReader reader(QV_TRY(journal::JournalReader::open(*db.fs, path)));

    JournalReplay replay(db, *keyspaces, path, kSealedTarget);
    WatermarkMap watermarks;
    QV_TRY_VOID(replay.run(reader, &watermarks));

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
