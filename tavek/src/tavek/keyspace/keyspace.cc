/*
 * Carries each write from the caller into the journal, then the tree's memtable, then visibility,
 * and slows writers down when background work lags. `insert` and `remove` share one path that
 * takes those steps under the journal lock and deals with write pressure after releasing it.
 * Rotation is a handshake with the workers: a writer queues an offer naming the active memtable,
 * and `rotate_memtable` acts on it only if that memtable is still active. A failed append or
 * persist poisons the database, which later writes notice under the same lock.
 */
#include "tavek/keyspace/keyspace.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/folder.h"
#include "tavek/tree/file.h"

namespace tavek {

namespace {

constexpr const char* kKeyspaceTarget = "tavek::keyspace";
constexpr uint64_t kNewest = UINT64_MAX;

// Why neither a memtable entry nor a journal record can hold this key and value; null when
// they can. Such a write is refused before anything is drawn or written, so that it never
// poisons the database.
const char* out_of_range(base::ByteView key, base::ByteView value) {
  // The limits themselves pass: a key of exactly `kMaxKeySize` bytes is accepted, one byte more is
  // refused. A remove comes with an empty value, so only its key can fail here.
  if (key.empty()) return "key may not be empty";
  if (key.size() > tree::kMaxKeySize) return "keys can be 65535 bytes in length";
  if (value.size() > tree::kMaxValueSize) return "values can be 2^32 bytes in length";
  return nullptr;
}

// The I/O error inside `e` in its debug form, or `e`'s own.
std::string io_debug(const TavekError& e) {
  if (const auto* io = e.get<TavekError::Io>()) return io->error.debug();
  return e.debug();
}

// The signal fence constrains only the compiler and issues no hardware barrier; it keeps the
// otherwise empty loop from being optimised away.
void spin(uint64_t iterations) {
  for (uint64_t i = 0; i < iterations; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TavekResult<std::shared_ptr<Keyspace>> Keyspace::create_new(uint64_t id, const DatabaseParts& db, std::string name,
                                                            KeyspaceCreateOptions options) {
  QV_CHECK(is_valid_keyspace_name(name), "assertion failed: is_valid_keyspace_name(name)");
  QV_DEBUG(kKeyspaceTarget, "Creating keyspace {}->{}", name, id);
  QV_TRY_VOID(tree::create_durable_dirs(*db.fs, folder(db.shared->config, id)));
  // `options` is only read here and is moved into the keyspace by the next statement, so the two
  // must stay in this order.
  tree::AnyTree tree = QV_TRY(tree_config(*db.shared, id, options).open_any(*db.fs));
  return from_parts(id, db, std::move(tree), std::move(name), std::move(options));
}

base::fs::Path Keyspace::folder(const DatabaseConfig& config, uint64_t id) {
  return config.path / kKeyspacesFolderName / std::to_string(id);
}

tree::Config Keyspace::tree_config(const DatabaseShared& shared, uint64_t id, const KeyspaceCreateOptions& options) {
  const DatabaseConfig& config = shared.config;
  tree::Config c(folder(config, id), shared.seqno, shared.snapshot_tracker->visible_seqno());
  if (config.descriptor_table) c = std::move(c).descriptor_table(config.descriptor_table);
  c = std::move(c).block_cache(config.cache);
  return apply_keyspace_options(std::move(c), options);
}

std::shared_ptr<Keyspace> Keyspace::from_parts(uint64_t id, const DatabaseParts& db, tree::AnyTree tree,
                                               std::string name, KeyspaceCreateOptions options) {
  // The constructor is private, so `std::make_shared` cannot reach it. A shared pointer must own
  // the object all the same, because `request_rotation` calls `shared_from_this`.
  return std::shared_ptr<Keyspace>(new Keyspace(id, db, std::move(tree), std::move(name), std::move(options)));
}

Keyspace::Keyspace(uint64_t id, const DatabaseParts& db, tree::AnyTree tree, std::string name,
                   KeyspaceCreateOptions options)
    : fs_(db.fs),
      lock_file_(db.lock_file),
      shared_(db.shared),
      poison_flag_(db.poison_flag),
      alive_(db.alive),
      worker_sender_(db.worker_sender),
      options_(std::move(options)),
      fork_generation_(db.fork_generation),
      id_(id),
      name_(std::move(name)),
      visible_seqno_(db.shared->snapshot_tracker->visible_seqno()),
      tree_(std::move(tree)) {}

Keyspace::~Keyspace() { QV_TRACE(kKeyspaceTarget, "Dropping KeyspaceInner: {}", name_); }

TavekResult<void> Keyspace::insert(base::ByteView key, base::ByteView value) {
  return write(key, value, tree::ValueType::Value);
}

TavekResult<void> Keyspace::remove(base::ByteView key) { return write(key, {}, tree::ValueType::Tombstone); }

TavekResult<void> Keyspace::write(base::ByteView key, base::ByteView value, tree::ValueType type) {
  if (const char* why = out_of_range(key, value))
    return TavekError(base::fs::IoError::invalid_input(type == tree::ValueType::Value ? "insert" : "remove", "", why));
  // A forked child shares the parent's journal file: its batches would interleave with the
  // parent's.
  if (fork_generation_ != base::platform::fork_generation()) return TavekError(TavekError::Poisoned{});
  // Before the open is finished the journal's end is not yet where new batches belong.
  if (!shared_->accepts_writes.load(std::memory_order_acquire)) return TavekError(TavekError::WorkersNotStarted{});

  // Declared outside the locked block because the pressure handling below needs them after the
  // guard is gone. A writer stalling with the journal lock held would block other writers as well
  // as the rotation, which needs that guard.
  uint64_t item_size;
  uint64_t memtable_size;
  {
    auto journal = QV_TRY(shared_->journal->lock_writer());
    // Checked only once the lock is held: while this thread waited for it, another writer's append
    // or persist may have failed.
    if (poison_flag_.is_flag_set()) return TavekError(TavekError::Poisoned{});
    // Drawn under the lock, so the batches this method appends to the journal carry rising
    // sequence numbers.
    const uint64_t seqno = shared_->seqno.next();
    if (auto appended = journal->write_raw(id_, key, value, uint8_t(type), seqno); !appended.ok()) {
      // A failed append can leave part of a batch in the journal. Poisoning keeps later writes
      // from putting their batches behind it.
      poison_flag_.set_flag();
      return std::move(appended).error();
    }
    // Comes before the memtable append, so a write whose hand-over fails can never be read. With
    // manual persist the batch may stay in the journal writer's buffer after this method returns.
    if (!options_.manual_journal_persist)
      QV_TRY_VOID(poison_on_persist_error(journal->persist(journal::PersistMode::Buffer)));
    const tree::Tree& t = tree_.tree();
    std::tie(item_size, memtable_size) =
        type == tree::ValueType::Value ? t.insert(key, value, seqno) : t.remove(key, seqno);
    // Raises the counter to one past this entry: writing number 7 makes it at least 8, and a
    // counter already at 10 stays there. It must follow the memtable append, or a new snapshot
    // could cover an entry that is not there yet.
    visible_seqno_.fetch_max(seqno + 1);
  }
  shared_->write_buffer_size.allocate(item_size);
  check_write_pressure(memtable_size);
  return {};
}

// The result passes through unchanged, so a persist call can be wrapped in this and its error
// still propagated.
TavekResult<void> Keyspace::poison_on_persist_error(TavekResult<void> persisted) {
  if (!persisted.ok()) {
    QV_ERROR(kKeyspaceTarget, "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
             io_debug(persisted.error()));
    poison_flag_.set_flag();
  }
  return persisted;
}

TavekResult<std::optional<tree::Slice>> Keyspace::get(base::ByteView key) const {
  return QV_TRY(tree_.get(key, kNewest));
}

TavekResult<void> Keyspace::major_compact() {
  QV_TRY_VOID(tree_.tree().major_compact(kMajorCompactionTargetSize, shared_->snapshot_tracker->watermark()));
  return {};
}

void Keyspace::check_write_pressure(uint64_t memtable_size) {
  // Asked for before the stall, so that a worker can start while this thread waits. A memtable of
  // exactly the maximum size does not trigger it.
  if (memtable_size > options_.max_memtable_size) request_rotation();
  write_stall();
}

bool Keyspace::stall_is_hopeless() const {
  return poison_flag_.is_flag_set() || alive_->load(std::memory_order_acquire) == 0;
}

void Keyspace::write_stall() {
  const tree::Tree& t = tree_.tree();
  // Read together: one lock per write when nothing is behind.
  const auto [runs, sealed] = t.l0_runs_and_sealed_memtables();
  if (runs >= kStallL0Runs) {
    // At 23 runs this spins (23 - 20) x 10,000 = 30,000 times, at exactly 20 not at all. From 30
    // on the spin is skipped, and the loop below reads the count afresh before each sleep.
    if (runs < kHaltL0Runs) spin((runs - kStallL0Runs) * kSpinsPerRun);
    while (t.l0_run_count() >= kHaltL0Runs && !stall_is_hopeless()) sleep_ms(10);
  }
  // After a level-0 stall the sealed count read at the top may be stale, so it is read again;
  // otherwise the first reading is used.
  if ((runs >= kStallL0Runs ? t.sealed_memtable_count() : sealed) >= kHaltSealedMemtables) {
    do {
      QV_DEBUG(kKeyspaceTarget, "Halting writes because we have 4+ sealed memtables in {} queued up", name_);
      sleep_ms(100);
    } while (t.sealed_memtable_count() >= kHaltSealedMemtables && !stall_is_hopeless());
  }
}

TavekResult<void> Keyspace::version_gc(uint64_t gc_watermark) {
  const tree::Tree& t = tree_.tree();
  // The guard lives until the function returns, so the history stays locked for the whole
  // maintenance.
  auto history = t.get_version_history_lock();
  QV_TRY_VOID(history->maintenance(t.inner().fs, t.config().path(), gc_watermark));
  return {};
}

std::optional<uint64_t> Keyspace::highest_persisted_seqno() const {
  return tree_.tree().get_highest_persisted_seqno();
}

std::optional<uint64_t> Keyspace::highest_memtable_seqno() const { return tree_.tree().get_highest_memtable_seqno(); }

void Keyspace::request_rotation() {
  // When several writers find the memtable too large, only the one that turns the flag from false
  // to true goes on; the others return without queueing anything.
  if (rotation_requested_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t memtable_id = tree_.tree().active_memtable()->id();
  // The message owns a shared pointer, so the keyspace cannot be destroyed while the offer is
  // queued. If it was not sent, no worker will clear the flag, so it is cleared here and a later
  // oversized write can ask again.
  if (worker_sender_.try_send(WorkerMessage::Rotate{shared_from_this(), memtable_id}) != TrySend::Sent)
    rotation_requested_.store(false, std::memory_order_release);
}

bool Keyspace::rotate_memtable(journal::Journal::Guard journal, uint64_t memtable_id) {
  (void)journal;  // held until the seal is done: no write lies between its journal and memtable appends
  // From here on a write that finds the memtable too large may ask again.
  rotation_requested_.store(false, std::memory_order_release);
  QV_DEBUG(kKeyspaceTarget, "Rotating keyspace {}", name_);
  const tree::Tree& t = tree_.tree();
  // The offer may be out of date: if it named memtable 5 and 6 is now active, the one it was about
  // has already been replaced, and 6 must not be sealed early on its account.
  if (t.active_memtable()->id() != memtable_id) return false;
  if (!t.rotate_memtable()) {
    QV_DEBUG(kKeyspaceTarget, "Got no sealed memtable, someone beat us to it");
    return false;
  }
  return true;
}

TavekResult<std::optional<uint64_t>> Keyspace::flush_sealed(uint64_t gc_watermark) {
  // Kept in a local so that the flush lock is held until the flush has returned.
  auto lock = tree_.tree().get_flush_lock();
  return QV_TRY(tree_.flush(lock, gc_watermark));
}

TavekResult<void> Keyspace::compact(uint64_t gc_watermark) {
  QV_TRY_VOID(tree_.tree().compact(options_.compaction_strategy, gc_watermark));
  return {};
}

}  // namespace tavek
