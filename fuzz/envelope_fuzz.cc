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
// Any input ends in agreement or a quoted stop: never another stop, a crash, a leak or
// undefined behaviour.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/stop.h"
#include "quorvane/memory/tavek/envelope.h"
#include "quorvane/memory/tavek/merged_scan.h"
#include "quorvane/memory/tavek/posting_cache.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.byte() % 3) {
    case 0: decode_stored(in); break;
    case 1: round_trip(in); break;
    default: posting_scan(in); break;
  }
  return 0;
}
