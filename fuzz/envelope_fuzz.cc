// libFuzzer target for the embedded store's reading of stored values: the value envelope, the
// expiry filter, and the posting cache over cells of outside bytes.
//
// The first byte chooses what the rest is:
//   0: a stored value, decoded (a value or one of the envelope's quoted stops) and judged by a
//      filter whose `now` is taken from the input; the decoder, the header probe and the
//      filter must agree.
//   1: an expiration (8 bytes) and a payload, encoded and decoded back unchanged.
//   2: stored cells and a staging under one posting prefix, scanned through the posting cache
//      (twice: filling, then serving) and through the general merged scan; all three must
//      hand the sink the same cells, or stop alike.
//   3: stored item cells of outside bytes or chunks under one 10-byte key (the key of four
//      twins) and a staging with writes and deletions of those twins' items and raw writes of
//      their cells, scanned as a view that keeps its short items apart scans items
//      (scan_merged_items, second cells passed over): the keys ascend, each kept twin's live
//      staged write comes once, its stored cells never, and any other twin comes at most once.
//   4: a view of a store (a database on an in-memory file system) whose cells under one 10-byte
//      key (four twins' items, or outside bytes) the input writes, then the view's writes of
//      those twins by the item-cell rule and raw writes of their cells (twins' chunks or outside
//      bytes, deletions), in the input's order, committed alone, after another writer's commit
//      of an item under another 10-byte key, or after another writer's writes and deletions of
//      twins under the same 10-byte key. Each cell the view wrote raw holds what the view read
//      there. Unless the store's 10-byte cell held outside bytes that the view did not write over
//      raw (such a cell counts as a twin's, and the view reads the twins it keeps apart from its
//      own writes, so that cell shows to them only after the commit): alone or overlapped
//      elsewhere, what the view reads of each twin and each cell under that key is what the
//      store holds after its commit; in every case, each twin the view wrote by the rule reads
//      as the view read it (its latest write, unless the view wrote one of its cells raw after
//      it) and holds one cell at most, and the other writer's item of a twin the view neither
//      wrote by the rule nor wrote a cell of raw reads as the other writer wrote it.
// Any input ends in agreement or a quoted stop: never another stop, a crash, a leak or
// undefined behaviour.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/stop.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/envelope.h"
#include "quorvane/memory/tavek/merged_scan.h"
#include "quorvane/memory/tavek/posting_cache.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/tavek/ttl_filter.h"

namespace {

using namespace quorvane::memory;
using namespace quorvane::memory::tavek;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  std::string raw(size_t max) {
    std::string s;
    for (size_t n = byte() % (max + 1); n > 0 && !done(); --n) s += char(byte());
    return s;
  }
  base::ByteView rest() { return base::ByteView(p_, size_t(end_ - p_)); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The stop's message, or nothing when `f` returned.
template <typename F>
std::optional<std::string> stop_of(F&& f) {
  try {
    f();
  } catch (const base::Stop& s) {
    return s.message();
  }
  return std::nullopt;
}

bool envelope_stop(const std::string& m) {
  return m == "truncated envelope" || m.starts_with("unknown envelope version: ") ||
         m.starts_with("truncated envelope: ");
}

void decode_stored(Input& in) {
  const int64_t now = int64_t(in.u64());
  const base::ByteView stored = in.rest();
  ValueEnvelope v;
  const auto stopped = stop_of([&] { v = ValueEnvelope::decode(stored); });
  const std::optional<int64_t> header = ValueEnvelope::header_expiry(stored);
  if (stopped) {
    require(envelope_stop(*stopped) && !header && stored.size() >= 1 && stored[0] == 0x00);
  } else if (!stored.empty() && stored[0] == 0x00) {
    require(header == v.expiry && v.payload.size() + ValueEnvelope::kHeaderLength == stored.size());
  } else {
    require(!header && v.expiry == 0 && v.payload.data() == stored.data() && v.payload.size() == stored.size());
  }
  const auto item = ::tavek::tree::InternalValue::from_components(base::as_bytes("k"), stored, 1,
                                                                    ::tavek::tree::ValueType::Value);
  TtlFilter filter(now);
  auto verdict = filter.filter_item(::tavek::tree::compaction::ItemAccessor(item, nullptr), {});
  require(verdict.ok());
  const bool remove = header && *header > 0 && *header < now;
  require(verdict->tag() ==
          (remove ? ::tavek::tree::compaction::Verdict::Tag::Remove : ::tavek::tree::compaction::Verdict::Tag::Keep));
}

void round_trip(Input& in) {
  const int64_t expiration = int64_t(in.u64());
  const base::ByteView payload = in.rest();
  const base::Bytes stored = ValueEnvelope::encode(payload, expiration);
  const ValueEnvelope v = ValueEnvelope::decode(stored);
  require(std::equal(v.payload.begin(), v.payload.end(), payload.begin(), payload.end()));
  const bool marked = !payload.empty() && payload[0] == ValueEnvelope::kMarker;
  require(v.expiry == (expiration == 0 && marked ? ValueEnvelope::kNeverExpires : expiration));
}

class ListCells final : public StoredCells {
 public:
  explicit ListCells(const std::map<std::string, std::string>& cells) : cells_(cells), it_(cells.end()) {}
  Result<bool> next() override {
    it_ = started_ ? std::next(it_) : cells_.begin();
    started_ = true;
    return it_ != cells_.end();
  }
  base::ByteView key() const override { return base::as_bytes(it_->first); }
  ValueEnvelope value() const override { return ValueEnvelope::decode(base::as_bytes(it_->second)); }

 private:
  const std::map<std::string, std::string>& cells_;
  std::map<std::string, std::string>::const_iterator it_;
  bool started_ = false;
};

class Collect final : public ScanSink {
 public:
  bool wants_values() const override { return true; }
  Status visit(ScanEntry e) override {
    got.emplace_back(std::string(base::as_chars(e.key)), std::string(base::as_chars(e.value)), e.expires_at);
    return {};
  }
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
};

// Expiries from a few classes, so that both live and expired cells occur.
int64_t expiry_of(uint8_t b) {
  switch (b % 4) {
    case 0: return 0;
    case 1: return -int64_t(b);
    case 2: return 1 + b;                  // long expired
    default: return int64_t(1) << 62;      // far ahead
  }
}

void posting_scan(Input& in) {
  const std::string prefix("8i\x00\x00\x01\x02", 6);
  std::map<std::string, std::string> cells;
  Staging staging;
  for (int n = in.byte() % 16; n > 0 && !in.done(); --n) {
    const uint8_t kind = in.byte();
    // Mostly 14-byte keys with empty or enveloped empty values; now and then anything.
    std::string key = prefix + (kind & 1 ? in.raw(10) : std::string(8, char(in.byte() % 8)));
    switch (kind >> 1 & 7) {
      case 0: cells[key] = ""; break;
      case 1: cells[key] = std::string(base::as_chars(ValueEnvelope::encode({}, expiry_of(in.byte())))); break;
      case 2: cells[key] = in.raw(12); break;
      case 3: staging.sets[key] = StagedCell{expiry_of(in.byte()), {}}; break;
      case 4: staging.deletes.insert(key); break;
      default: cells[key] = ""; break;
    }
  }
  const KeyPrefix matcher(base::Bytes(prefix.begin(), prefix.end()));
  Collect general;
  const auto general_stop = stop_of([&] {
    ListCells stored(cells);
    require(scan_merged(stored, staging, KeyspaceKind::Index, base::as_bytes(prefix), matcher, general).ok());
  });
  PostingCache cache;
  OpenStoredCells open = [&] { return std::unique_ptr<StoredCells>(std::make_unique<ListCells>(cells)); };
  for (int pass = 0; pass < 2; ++pass) {
    Collect cached;
    std::optional<Status> served;
    const auto stopped = stop_of([&] { served = cache.offer(base::as_bytes(prefix), open, staging, matcher, cached); });
    if (stopped) {
      require(envelope_stop(*stopped));
      continue;
    }
    if (!served) continue;  // declined: the general scan is the answer
    require(served->ok() && !general_stop && cached.got == general.got);
  }
  if (general_stop) require(envelope_stop(*general_stop));
}

void item_scan(Input& in) {
  using quorvane::hv::Model;
  const Model model = Model::MODEL_64K_8BIT;
  auto full_array = [&](uint64_t pod) { return ItemMemoryKey{model, 0, pod}.full_array(); };
  auto full_key = [&](uint64_t pod) { return std::string(key_text(full_array(pod))); };
  const std::string shared(base::as_chars(ItemMemoryKey{model, 0, 1}.to_vec()));  // pods 1 to 4 share it
  auto chunk_of = [&](uint64_t pod, const std::string& note) {
    const Chunk c(quorvane::hv::Sparkle::from_domain_pod(model, quorvane::hv::Domain::from_id(0),
                                                         quorvane::hv::Pod::from_seed(pod)),
                  note);
    return std::string(base::as_chars(c.to_proto().encode_to_vec()));
  };
  auto stored_form = [&](const std::string& payload, uint8_t b) {
    return b % 3 == 0 ? payload : std::string(base::as_chars(ValueEnvelope::encode(base::as_bytes(payload), expiry_of(b))));
  };
  std::map<std::string, std::string> cells;
  Staging staging;
  for (int n = in.byte() % 12; n > 0 && !in.done(); --n) {
    const uint8_t kind = in.byte();
    const uint64_t pod = 1 + (kind >> 3) % 4;
    const std::string note = "pod " + std::to_string(pod) + " #" + std::to_string(n);
    switch (kind & 7) {
      case 0:  // the 10-byte cell in the store: a twin's chunk, or outside bytes
      case 1: {
        cells[shared] = stored_form(kind & 1 ? in.raw(24) : chunk_of(pod, "stored " + note), in.byte());
        break;
      }
      case 2: {  // a full key in the store
        cells[full_key(pod)] = stored_form(chunk_of(pod, "stored " + note), in.byte());
        break;
      }
      case 3:  // a staged write of a twin, at its 10-byte key or its full key
      case 4:
      case 5: {  // a staged deletion of a twin, at its 10-byte key or its full key
        const bool at_shared = (kind & 7) == 3 || ((kind & 7) == 5 && (kind & 0x40));
        std::optional<StagedCell> cell;
        if ((kind & 7) == 5) {
          staging.deletes.insert(at_shared ? shared : full_key(pod));
        } else {
          const std::string value = chunk_of(pod, "staged " + note);
          cell = StagedCell{expiry_of(in.byte()), base::Bytes(value.begin(), value.end())};
          staging.sets[at_shared ? shared : full_key(pod)] = *cell;
        }
        // Raw writes later tell the rule's 10-byte cells by their items (Staging::note_raw_cell).
        if (at_shared && !staging.raw_cells.empty()) staging.shared_rule_cells[shared] = full_array(pod);
        ShortItem& item = staging.short_items[full_array(pod)];
        const uint64_t shared_write = item.shared_write;
        item = ShortItem{cell, cell && at_shared, ++staging.writes};
        item.shared_write = at_shared ? item.write : shared_write;
        break;
      }
      case 6: {  // a raw staged set or deletion beside them
        const std::string key = kind & 0x80 ? shared : full_key(pod);
        if (kind & 0x40) {
          staging.deletes.insert(key);
        } else {
          if (staging.deleted(key)) break;  // hidden: changes nothing
          staging.sets[key] = StagedCell{0, base::Bytes{uint8_t(n)}};
        }
        staging.note_raw_cell(key);
        break;
      }
      default: {  // another key under the model's item prefix
        cells["8m" + in.raw(18)] = in.raw(8);
        break;
      }
    }
  }
  // The 10-byte cell read again as the scan reads it: the staging but the cells it holds apart
  // for its kept items, then the store.
  auto read_shared = [&](base::ByteView key) -> Result<std::optional<base::Bytes>> {
    const std::string k(base::as_chars(key));
    if (!staging.holds_apart(k)) {
      if (staging.deleted(k)) return std::optional<base::Bytes>();
      if (auto it = staging.sets.find(k); it != staging.sets.end())
        return is_live(it->second.expiration) ? std::optional(it->second.value) : std::nullopt;
    }
    auto it = cells.find(k);
    if (it == cells.end()) return std::optional<base::Bytes>();
    const ValueEnvelope v = ValueEnvelope::decode(base::as_bytes(it->second));
    if (!is_live(v.expiry)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(base::Bytes(v.payload.begin(), v.payload.end()));
  };
  const KeyPrefix matcher(ItemMemoryKey::prefix(model));
  Collect got;
  const auto stopped = stop_of([&] {
    ListCells stored(cells);
    SecondCells seconds(model, read_shared);
    require(scan_merged_items(stored, staging, ItemMemoryKey::prefix(model), matcher, got, seconds).ok());
  });
  if (stopped) {
    require(envelope_stop(*stopped));
    return;
  }
  for (size_t i = 1; i < got.got.size(); ++i) require(std::get<0>(got.got[i - 1]) < std::get<0>(got.got[i]));
  // How many cells each twin came in, and whether a kept twin came as staged.
  std::map<uint64_t, int> came;
  for (const auto& [key, value, expiration] : got.got) {
    Result<StoredAddress> owner = decode_stored_address(base::as_bytes(value));
    if (!owner.ok() || owner->domain_id != 0 || owner->pod_seed < 1 || owner->pod_seed > 4) continue;
    ++came[owner->pod_seed];
    const ShortItem* item = staging.kept_item(key_text(full_array(owner->pod_seed)));
    if (!item) continue;
    require(item->cell && std::string(base::as_chars(item->cell->value)) == value &&
            item->cell->expiration == expiration);
  }
  for (uint64_t pod = 1; pod <= 4; ++pod) {
    const ShortItem* item = staging.kept_item(key_text(full_array(pod)));
    if (!item) {
      require(came[pod] <= 1);
    } else {
      require(came[pod] == (item->cell && is_live(item->cell->expiration) ? 1 : 0));
    }
  }
}

// What `v` reads of pods 1 to 4 of domain 0 (whether each exists, and its chunk's note or the
// read's error: a cell of outside bytes exists and reads as an error) and of the cells under
// their 10-byte key `shared` (keys and payloads, in key order), as text.
std::string twins_read(const SubstrateView& v, const base::Bytes& shared) {
  std::string out;
  for (uint64_t pod = 1; pod <= 4; ++pod) {
    Result<Chunk> c = read_chunk_at(v, 0, pod);
    out += chunk_exists_at(v, 0, pod) ? "exists, " : "absent, ";
    out += c.ok() ? "note " + c->note : c.error().to_string();
    out += '\n';
  }
  Collect cells;
  require(v.scan_prefix(KeyPrefix(shared), cells).ok());
  for (const auto& [key, value, expiration] : cells.got) out += base::to_hex(base::as_bytes(key)) + " " + value + '\n';
  return out;
}

void view_writes(Input& in) {
  using quorvane::hv::Model;
  const Model model = Model::MODEL_64K_8BIT;
  auto full_key = [&](uint64_t pod) { return ItemMemoryKey{model, 0, pod}.full_vec(); };
  const base::Bytes shared = ItemMemoryKey{model, 0, 1}.to_vec();  // pods 1 to 4 share it
  auto chunk_of = [&](uint64_t pod, const std::string& note) {
    return Chunk(quorvane::hv::Sparkle::from_domain_pod(model, quorvane::hv::Domain::from_id(0),
                                                        quorvane::hv::Pod::from_seed(pod)),
                 note)
        .to_proto()
        .encode_to_vec();
  };
  // A twin's chunk, or outside bytes.
  auto value_of = [&](uint8_t kind, uint64_t pod, const std::string& note) {
    if (kind & 0x80) {
      const std::string bytes = in.raw(24);
      return base::Bytes(bytes.begin(), bytes.end());
    }
    return chunk_of(pod, note);
  };
  // A twin as `v` reads it: "-" when absent, its note, or "?" for a cell that holds no chunk.
  auto note_of = [&](const SubstrateView& v, uint64_t pod) -> std::string {
    if (!chunk_exists_at(v, 0, pod)) return "-";
    Result<Chunk> c = read_chunk_at(v, 0, pod);
    return c.ok() ? c->note : "?";
  };
  testing::TestStore store;
  bool outside = false;  // whether the stored 10-byte cell held outside bytes
  for (int n = in.byte() % 6; n > 0 && !in.done(); --n) {
    const uint8_t kind = in.byte();
    const uint64_t pod = 1 + (kind >> 1) % 4;
    outside = outside || (kind & 0x81) == 0x81;
    const base::Bytes value = value_of(kind, pod, "stored " + std::to_string(n));
    const base::Bytes stored = ValueEnvelope::encode(value, expiry_of(in.byte()));
    store.put_raw(store.items, base::as_chars(kind & 1 ? shared : full_key(pod)), base::as_chars(stored));
  }
  auto view = store.writer();
  // The view's writes in order: its latest rule write of each twin (its note, "-" for a
  // deletion) with its position, and each cell's latest raw write that changed what the view
  // holds there.
  std::map<uint64_t, std::pair<int, std::string>> rule_writes;
  std::map<base::Bytes, int> raw_writes;
  int position = 0;
  for (int n = in.byte() % 10; n > 0 && !in.done(); --n, ++position) {
    const uint8_t kind = in.byte();
    const uint64_t pod = 1 + (kind >> 3) % 4;
    const std::string note = "view " + std::to_string(n);
    const base::Bytes key = kind & 0x40 ? shared : full_key(pod);
    switch (kind & 7) {
      case 0:
      case 1:
        require(stage_item(*view, 0, pod, chunk_of(pod, note)).ok());
        rule_writes[pod] = {position, note};
        break;
      case 2: {
        // A deletion of a twin that lives nowhere stages nothing.
        const bool lives = chunk_exists_at(*view, 0, pod);
        require(delete_item(*view, 0, pod).ok());
        if (lives) rule_writes[pod] = {position, "-"};
        break;
      }
      case 3:
      case 4: {
        // A set that a staged deletion hides, and a deletion of a cell that is not live, change
        // nothing.
        const bool hidden = view->staging().deleted(base::as_chars(key));
        require(view->set(key, value_of(kind, pod, note), expiry_of(in.byte())).ok());
        if (!hidden) raw_writes[key] = position;
        break;
      }
      default: {
        const bool live = view->key_exists(key);
        require(view->del(ExactKey(key)).ok());
        if (live) raw_writes[key] = position;
        break;
      }
    }
  }
  // Whether the view wrote one of `pod`'s cells raw after position `after`.
  auto raw_after = [&](uint64_t pod, int after) {
    for (const base::Bytes& key : {shared, full_key(pod)}) {
      const auto it = raw_writes.find(key);
      if (it != raw_writes.end() && it->second > after) return true;
    }
    return false;
  };
  // Another writer commits: nothing, an item under another 10-byte key, or writes and deletions
  // of twins under the view's 10-byte key, each an item's write or deletion by the rule.
  const uint8_t meanwhile = in.byte() % 3;
  std::map<uint64_t, std::string> others;  // the other writer's twins as it left them
  if (meanwhile == 1) {
    auto other = store.writer();
    require(stage_item(*other, 0x0000000700000009, 0x0000000B0000000D, chunk_of(5, "other")).ok());
    require(other->commit().ok());
  } else if (meanwhile == 2) {
    auto other = store.writer();
    for (int n = 1 + in.byte() % 3; n > 0 && !in.done(); --n) {
      const uint8_t kind = in.byte();
      const uint64_t pod = 1 + kind % 4;
      if (kind & 4) {
        require(delete_item(*other, 0, pod).ok());
      } else {
        require(stage_item(*other, 0, pod, chunk_of(pod, "other " + std::to_string(n))).ok());
      }
    }
    require(other->commit().ok());
    const auto after_other = store.reader();
    for (uint64_t pod = 1; pod <= 4; ++pod) others[pod] = note_of(*after_other, pod);
  }
  const bool shared_raw = view->staging().raw_cells.contains(base::as_chars(shared));
  const std::string read = twins_read(*view, shared);
  // What the view reads of each twin.
  std::map<uint64_t, std::string> view_notes;
  for (uint64_t pod = 1; pod <= 4; ++pod) view_notes[pod] = note_of(*view, pod);
  // The cells the view wrote raw, as it reads them; but a twin's full key that the view wrote
  // by the rule after (it takes its cell back, in a commit that places it again too).
  std::map<std::string, std::optional<base::Bytes>> raw_cells;
  for (const auto& [key, write] : view->staging().raw_cells) {
    if (key.size() == kItemKeyLength) {
      const uint64_t pod = ItemMemoryKey::address_of(base::as_bytes(key)).second;
      const auto written = rule_writes.find(pod);
      if (written != rule_writes.end() && written->second.first > raw_writes[base::Bytes(key.begin(), key.end())])
        continue;
    }
    Result<std::optional<base::Bytes>> value = view->get(base::as_bytes(key));
    require(value.ok());
    raw_cells[key] = *value;
  }
  require(view->commit().ok());
  view.reset();
  const auto after = store.reader();
  // Outside bytes in the stored 10-byte cell count as the item of every twin whose full key holds
  // nothing, which the view's reads of the twins it keeps apart do not see.
  const bool readable = shared_raw || !outside;
  if (meanwhile != 2 && readable) require(twins_read(*after, shared) == read);
  for (const auto& [key, value] : raw_cells) {
    Result<std::optional<base::Bytes>> stored = after->get(base::as_bytes(key));
    require(stored.ok() && *stored == value);
  }
  for (uint64_t pod = 1; readable && pod <= 4; ++pod) {
    const auto written = rule_writes.find(pod);
    if (written != rule_writes.end()) {
      if (raw_after(pod, written->second.first)) continue;
      // A write into cells its own deletions hide reads as deleted; a deleted twin reads outside
      // bytes the view wrote into the 10-byte cell.
      require(view_notes[pod] == written->second.second || view_notes[pod] == "-" ||
              (written->second.second == "-" && view_notes[pod] == "?"));
      require(note_of(*after, pod) == view_notes[pod]);
      // One cell at most: not both its 10-byte cell and its full key.
      Result<std::optional<base::Bytes>> at_shared = after->get(shared);
      Result<std::optional<base::Bytes>> at_full = after->get(full_key(pod));
      require(at_shared.ok() && at_full.ok());
      bool lives_shared = false;
      if (*at_shared) {
        Result<StoredAddress> owner = decode_stored_address(**at_shared);
        lives_shared = owner.ok() && owner->domain_id == 0 && owner->pod_seed == pod;
      }
      require(!(lives_shared && at_full->has_value()));
    } else if (meanwhile == 2 && !raw_after(pod, -1) && others[pod].starts_with("other")) {
      require(note_of(*after, pod) == others[pod]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.byte() % 5) {
    case 0: decode_stored(in); break;
    case 1: round_trip(in); break;
    case 2: posting_scan(in); break;
    case 3: item_scan(in); break;
    default: view_writes(in); break;
  }
  return 0;
}
