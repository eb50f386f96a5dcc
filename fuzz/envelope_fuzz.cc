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
//      twins) and a staging with writes and deletions of those twins' items, scanned as a view
//      that keeps its short items apart scans items (scan_merged_items, second cells passed
//      over): the keys ascend, each twin's live staged write comes once, its stored cells
//      never, and a twin the staging left comes at most once.
//   4: a view of a store (a database on an in-memory file system) whose cells under one 10-byte
//      key (four twins' items, or outside bytes) the input writes, then the view's writes of
//      those twins by the item-cell rule and raw writes of their cells (twins' chunks or outside
//      bytes, deletions), in the input's order, committed alone or after another writer's
//      commit of an item under another 10-byte key: what the view reads of each twin and each
//      cell under that key is what the store holds after its commit, once the view has written
//      a cell there raw, or when the store's 10-byte cell never held outside bytes (such a cell
//      counts as a twin's, and the view reads the twins it did not write as committed, so its
//      own write over that cell shows to them only after the commit).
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
      case 4: {
        const bool at_shared = (kind & 7) == 3;
        const std::string value = chunk_of(pod, "staged " + note);
        const StagedCell cell{expiry_of(in.byte()), base::Bytes(value.begin(), value.end())};
        staging.sets[at_shared ? shared : full_key(pod)] = cell;
        staging.short_items[full_array(pod)] = ShortItem{cell, at_shared};
        break;
      }
      case 5:  // a staged deletion of a twin
        staging.deletes.insert(kind & 0x40 ? shared : full_key(pod));
        staging.short_items[full_array(pod)] = ShortItem{};
        break;
      case 6:  // a raw staged set or deletion beside them
        if (kind & 0x40) {
          staging.deletes.insert(kind & 0x80 ? shared : full_key(pod));
        } else {
          staging.sets[kind & 0x80 ? shared : full_key(pod)] = StagedCell{0, base::Bytes{uint8_t(n)}};
        }
        break;
      default: {  // another key under the model's item prefix
        cells["8m" + in.raw(18)] = in.raw(8);
        break;
      }
    }
  }
  // The 10-byte cell read again as the scan reads it: the staging but the short items' cells,
  // then the store.
  auto read_shared = [&](base::ByteView key) -> Result<std::optional<base::Bytes>> {
    const std::string k(base::as_chars(key));
    if (!staging.short_item_cell(k)) {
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
  // How many cells each twin came in, and whether a staged twin came as staged.
  std::map<uint64_t, int> came;
  for (const auto& [key, value, expiration] : got.got) {
    Result<StoredAddress> owner = decode_stored_address(base::as_bytes(value));
    if (!owner.ok() || owner->domain_id != 0 || owner->pod_seed < 1 || owner->pod_seed > 4) continue;
    ++came[owner->pod_seed];
    const auto item = staging.short_items.find(full_array(owner->pod_seed));
    if (item == staging.short_items.end()) continue;
    require(item->second.cell && std::string(base::as_chars(item->second.cell->value)) == value &&
            item->second.cell->expiration == expiration);
  }
  for (uint64_t pod = 1; pod <= 4; ++pod) {
    const auto item = staging.short_items.find(full_array(pod));
    if (item == staging.short_items.end()) {
      require(came[pod] <= 1);
    } else {
      require(came[pod] == (item->second.cell && is_live(item->second.cell->expiration) ? 1 : 0));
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
  for (int n = in.byte() % 10; n > 0 && !in.done(); --n) {
    const uint8_t kind = in.byte();
    const uint64_t pod = 1 + (kind >> 3) % 4;
    const std::string note = "view " + std::to_string(n);
    const base::Bytes key = kind & 0x40 ? shared : full_key(pod);
    switch (kind & 7) {
      case 0:
      case 1:
        require(stage_item(*view, 0, pod, chunk_of(pod, note)).ok());
        break;
      case 2:
        require(delete_item(*view, 0, pod).ok());
        break;
      case 3:
      case 4:
        require(view->set(key, value_of(kind, pod, note), expiry_of(in.byte())).ok());
        break;
      default:
        require(view->del(ExactKey(key)).ok());
        break;
    }
  }
  if (in.byte() & 1) {  // another writer commits an item under another 10-byte key
    auto other = store.writer();
    require(stage_item(*other, 0x0000000700000009, 0x0000000B0000000D, chunk_of(5, "other")).ok());
    require(other->commit().ok());
  }
  const bool raw = view->staging().raw_groups.contains(base::as_chars(shared));
  const std::string read = twins_read(*view, shared);
  require(view->commit().ok());
  view.reset();
  if (raw || !outside) require(twins_read(*store.reader(), shared) == read);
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
