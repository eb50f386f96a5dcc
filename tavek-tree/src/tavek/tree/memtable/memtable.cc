/*
 * Stores versioned entries in a skip list ordered by key and, within one key, from the highest
 * seqno down. Single, batch and bulk inserts all feed the same list and keep two atomic totals
 * beside it, the approximate size and the highest seqno. Point reads seek straight to the newest
 * version a snapshot may see. Range reads walk two cursors towards each other and end for both
 * directions once they meet or leave the bounds.
 */
#include "tavek/tree/memtable/memtable.h"

#include "base/stop.h"

namespace tavek::tree::memtable {

namespace {
void check_key_length(size_t len) { QV_CHECK(len <= kMaxKeySize, "keys can be 65535 bytes in length"); }
}  // namespace

std::pair<uint64_t, uint64_t> Memtable::insert(InternalValue entry) { return insert_with(std::move(entry), nullptr); }

std::pair<uint64_t, uint64_t> Memtable::insert(InternalValue entry, SkipList::Finger& finger) {
  return insert_with(std::move(entry), &finger);
}

std::pair<uint64_t, uint64_t> Memtable::insert_with(InternalValue entry, SkipList::Finger* finger) {
  const uint64_t item_size = entry.user_key().size() + entry.value.size() + kItemOverhead;
  // fetch_add returns the total before this item, so concurrent inserters each get a running total
  // that includes their own item.
  const uint64_t before = approximate_size_.fetch_add(item_size, std::memory_order_acq_rel);
  check_key_length(entry.user_key().size());
  // Read now because the entry is moved into the list below.
  const uint64_t seqno = entry.seqno();
  if (finger) {
    entries_.insert(std::move(entry), *finger);
  } else {
    entries_.insert(std::move(entry));
  }
  raise_highest_seqno(seqno);
  return {item_size, before + item_size};
}

// Lifts the maximum without a lock. A failed exchange reloads `high`: raising 5 to 7 while another
// thread stores 9 ends the loop with 9 kept.
void Memtable::raise_highest_seqno(uint64_t seqno) {
  uint64_t high = highest_seqno_.load(std::memory_order_relaxed);
  while (high < seqno &&
         !highest_seqno_.compare_exchange_weak(high, seqno, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void Memtable::insert_all(std::span<InternalValue> entries, bool sole_writer) {
  // Sizes and seqnos are gathered in a pass of their own, since the second pass moves the entries
  // away; the shared counters are then touched once per batch.
  uint64_t total = 0, highest = 0;
  for (const InternalValue& entry : entries) {
    total += entry.user_key().size() + entry.value.size() + kItemOverhead;
    if (entry.seqno() > highest) highest = entry.seqno();
  }
  approximate_size_.fetch_add(total, std::memory_order_acq_rel);
  SkipList::Finger finger;
  // Batches of entries (a journal's replay) share their buffers (its read windows): the
  // memtable holds each once rather than copying the bytes.
  auto shared = std::make_unique<SliceStore::SharedBuffers>();
  for (InternalValue& entry : entries) {
    check_key_length(entry.user_key().size());
    entries_.insert(std::move(entry), finger, *shared, sole_writer);
  }
  raise_highest_seqno(highest);
}

// `load_` and `shared_` are set up after `memtable_`, which must be non-null and initialised first
// because `load_` is built from its list.
Memtable::BulkLoad::BulkLoad(std::shared_ptr<Memtable> memtable)
    : memtable_(std::move(memtable)),
      load_(memtable_->entries_),
      shared_(std::make_unique<SliceStore::SharedBuffers>()) {}

void Memtable::BulkLoad::add(const InternalValue& entry) {
  // An entry's key is never empty: the check below passes.
  add(entry.user_key(), entry.value, entry.seqno(), entry.value_type());
}

void Memtable::BulkLoad::add(const Slice& user_key, const Slice& value, uint64_t seqno, ValueType type) {
  // The checks InternalValue's makers make, in their order.
  check_key_length(user_key.size());
  QV_CHECK(!user_key.empty(), "key may not be empty");
  // Size and highest seqno gather in plain fields here; the memtable's own totals do not show
  // these entries until finish.
  size_ += user_key.size() + value.size() + kItemOverhead;
  if (seqno > highest_) highest_ = seqno;
  load_.add(user_key, seqno, type, value, *shared_);
}

void Memtable::BulkLoad::finish() {
  memtable_->approximate_size_.fetch_add(size_, std::memory_order_acq_rel);
  load_.finish();
  memtable_->raise_highest_seqno(highest_);
  // Zeroed so that a later finish cannot count the same bytes twice.
  size_ = highest_ = 0;
}

std::optional<InternalValue> Memtable::get(base::ByteView user_key, uint64_t seqno) const {
  // No version is older than seqno 0, and `seqno - 1` below would wrap to the largest value and
  // find the newest version instead.
  if (seqno == 0) return std::nullopt;
  check_key_length(user_key.size());
  // By the key order, the first entry at or after (key, seqno - 1) is the newest version of the
  // key older than `seqno`, if the key has one.
  SkipList::Cursor c(&entries_);
  // With versions 9, 5 and 2 of a key, a read at 6 seeks 5 and finds it, while a read at 5 seeks 4
  // and lands on 2.
  c.seek(user_key, seqno - 1);
  if (!c.valid()) return std::nullopt;
  // Copied rather than shared: point reads run on many threads at once.
  InternalValue found = c.entry_copied();
  // When the key has no old enough version the seek lands on a following key, which must not be
  // returned.
  if (base::as_chars(found.user_key().view()) != base::as_chars(user_key)) return std::nullopt;
  return found;
}

// The empty case is reported apart, so that it cannot be mistaken for a highest seqno of 0.
std::optional<uint64_t> Memtable::get_highest_seqno() const {
  if (is_empty()) return std::nullopt;
  return highest_seqno();
}

// The range shares ownership of the memtable, which must therefore itself be held by a shared_ptr.
MemtableRange Memtable::range(Bound<InternalKey> lower, Bound<InternalKey> upper) const {
  return MemtableRange(shared_from_this(), std::move(lower), std::move(upper));
}

MemtableRange Memtable::iter() const { return range(Bound<InternalKey>::unbounded(), Bound<InternalKey>::unbounded()); }

// The cursors take the list from the member `memtable_`, as the parameter has already been moved
// from.
MemtableRange::MemtableRange(std::shared_ptr<const Memtable> memtable, Bound<InternalKey> lower,
                             Bound<InternalKey> upper)
    : memtable_(std::move(memtable)),
      lower_(std::move(lower)),
      upper_(std::move(upper)),
      front_(&memtable_->entries_),
      back_(&memtable_->entries_),
      ahead_(&memtable_->entries_) {}

bool MemtableRange::above_lower(const SkipList::Cursor& c) const {
  using Kind = Bound<InternalKey>::Kind;
  switch (lower_.kind) {
    case Kind::Included: return c.compare(lower_.value) >= 0;
    case Kind::Excluded: return c.compare(lower_.value) > 0;
    case Kind::Unbounded: return true;
  }
  return true;
}

bool MemtableRange::below_upper(const SkipList::Cursor& c) const {
  using Kind = Bound<InternalKey>::Kind;
  switch (upper_.kind) {
    case Kind::Included: return c.compare(upper_.value) <= 0;
    case Kind::Excluded: return c.compare(upper_.value) < 0;
    case Kind::Unbounded: return true;
  }
  return true;
}

// The first call only positions the cursor and later calls advance it, so the read-ahead first
// steps on the eighteenth call.
std::optional<InternalValue> MemtableRange::next() {
  if (done_) return std::nullopt;
  if (front_started_) {
    front_.next();
    // Short reads never pay for the read-ahead's start; long walks (flushes, scans) get it.
    if (front_.valid() && ++front_steps_ > 16) ahead_.step(front_);
  } else {
    front_started_ = true;
    const InternalKey& k = lower_.value;
    switch (lower_.kind) {
      case Bound<InternalKey>::Kind::Unbounded: front_.seek_to_first(); break;
      case Bound<InternalKey>::Kind::Included: front_.seek(k.user_key.view(), k.seqno); break;
      case Bound<InternalKey>::Kind::Excluded:
        front_.seek(k.user_key.view(), k.seqno);
        // The seek stops at or after the bound, so an entry is skipped only if it equals the
        // bound.
        if (front_.valid() && front_.compare(k) == 0) front_.next();
        break;
    }
  }
  // `back_` rests on an entry already yielded, so reaching it ends the range. Over a, b, c, the
  // calls next, next_back, next give a, c, b, and either call then reports the end. `back_` needs
  // no validity test, because running off the list sets `done_`.
  if (!front_.valid() || !below_upper(front_) || (back_started_ && front_.compare(back_) >= 0)) {
    done_ = true;
    return std::nullopt;
  }
  return borrow_ ? front_.entry_borrowed() : front_.entry();
}

std::optional<InternalValue> MemtableRange::next_back() {
  if (done_) return std::nullopt;
  if (back_started_) {
    back_.prev();
  } else {
    back_started_ = true;
    const InternalKey& k = upper_.value;
    // The last argument tells whether an entry equal to the bound may itself be the starting
    // point.
    switch (upper_.kind) {
      case Bound<InternalKey>::Kind::Unbounded: back_.seek_to_last(); break;
      case Bound<InternalKey>::Kind::Included: back_.seek_before(k.user_key.view(), k.seqno, true); break;
      case Bound<InternalKey>::Kind::Excluded: back_.seek_before(k.user_key.view(), k.seqno, false); break;
    }
  }
  // Validity is tested first because the comparisons need an entry under the cursor. `done_` is
  // shared with next, so neither end resumes afterwards.
  if (!back_.valid() || !above_lower(back_) || (front_started_ && front_.valid() && back_.compare(front_) <= 0)) {
    done_ = true;
    return std::nullopt;
  }
  return borrow_ ? back_.entry_borrowed() : back_.entry();
}

}  // namespace tavek::tree::memtable
