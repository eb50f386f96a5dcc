// libFuzzer target for the in-process store and the chunk reads over it.
//
// The input is a script of operations on one store: sets with outside keys, values and
// expirations, deletions by any matcher, commits, views released without commit, reads and
// scans, closes. Every answer is compared with a plain reference of the same semantics
// (quorvane/memory/testing/reference_store.h); any difference traps. Item cells also receive
// outside bytes as values, which read_chunk_at must refuse with an error record or turn into a
// chunk whose message reads back, and chunks written, read and deleted by addresses that share
// their short keys keep to their own cells. Selections (every item, near-neighbour searches over
// index cells pointing at those items) and learner-pool loads then read those outside bytes: each
// ends with success, an error record or a documented stop.
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/learner_pool_store.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/testing/reference_store.h"

namespace {

using namespace quorvane::memory;
using testing::ReferenceStore;

constexpr int64_t kFarFuture = int64_t(1) << 62;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  // Up to 5 bytes from a small alphabet, so keys collide and share prefixes; or, one time in
  // four, 14 bytes (the length of an index cell, which the store keeps apart when its value is
  // empty and it has no expiry) whose first 6 and last 8 bytes each take one of a few forms.
  std::string key() {
    static const char kAlphabet[] = {'\0', 'a', 'b', '\xff'};
    std::string k;
    const int n = byte() % 8;
    if (n >= 6) {
      const uint8_t shape = byte();
      for (int i = 0; i < 6; ++i) k += kAlphabet[(shape >> (i % 2 == 0 ? 0 : 2)) % 4];
      for (int i = 0; i < 8; ++i) k += kAlphabet[(shape >> (i < 4 ? 4 : 6)) % 4];
      return k;
    }
    for (int m = n; m > 0; --m) k += kAlphabet[byte() % 4];
    return k;
  }
  std::string raw(size_t max) {
    std::string s;
    for (size_t n = byte() % (max + 1); n > 0 && !done(); --n) s += char(byte());
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

base::Bytes b(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
std::string s(base::ByteView v) { return std::string(base::as_chars(v)); }

class Collect final : public ScanSink {
 public:
  bool wants_values() const override { return true; }
  Status visit(ScanEntry e) override {
    got.push_back({s(e.key), s(e.value), e.expires_at});
    return {};
  }
  std::vector<ReferenceStore::Cell> got;
};

std::unique_ptr<KeyMatcher> make_matcher(const ReferenceStore::Matcher& m) {
  if (m.kind == 0) return std::make_unique<ExactKey>(b(m.bytes));
  if (m.kind == 1) return std::make_unique<KeyPrefix>(b(m.bytes));
  return std::make_unique<MaskedKey>(b(m.bytes));
}

void compare_scan(const SubstrateView& v, const ReferenceStore& ref, const ReferenceStore::Matcher& m, bool staged) {
  Collect sink;
  require(v.scan_prefix(*make_matcher(m), sink).ok());
  const auto want = ref.scan(m, now_micros(), staged);
  require(sink.got.size() == want.size());
  for (size_t i = 0; i < want.size(); ++i)
    require(sink.got[i].key == want[i].key && sink.got[i].value == want[i].value &&
            sink.got[i].expires_at == want[i].expires_at);
}

void check_chunk_read(const SubstrateView& v, uint64_t domain, uint64_t pod) {
  using quorvane::hv::StatusCode;
  Result<Chunk> c = read_chunk_at(v, domain, pod);
  if (!c.ok()) {
    const StatusCode code = c.error().code;
    require(code == StatusCode::NotFound || code == StatusCode::FailedPrecondition || code == StatusCode::Internal ||
            code == StatusCode::InvalidArgument);
    return;
  }
  (void)c->code.stable_hash();
  Result<quorvane::proto::Chunk> back = quorvane::proto::Chunk::decode(c->to_proto().encode_to_vec());
  require(back.ok() && Chunk::from_proto(*back).ok());
}

// A chunk written by an address that shares the short key of an item cell holding outside
// bytes: it reads back as written, the outside bytes stay unless they could be its own, and, with
// `erase`, deleting it by its address leaves no chunk of it. The cell it lands in is mirrored in
// the reference.
void write_twin(MutableSubstrateView& v, ReferenceStore& ref, uint64_t domain, uint64_t pod, bool erase) {
  using namespace quorvane;
  const Chunk chunk(hv::Sparkle::from_domain_pod(v.model(), hv::Domain::from_id(domain), hv::Pod::from_seed(pod)),
                    "twin");
  require(write_chunk(v, chunk).ok());
  Result<std::optional<ItemCell>> cell = find_item(v, domain, pod);
  require(cell.ok() && cell->has_value());
  ref.set(s((*cell)->key), s(chunk.to_proto().encode_to_vec()), 0);
  Result<Chunk> back = read_chunk_at(v, domain, pod);
  require(back.ok() && back->note == "twin" && back->pod_seed() == pod);
  if (!erase) return;
  require(delete_item(v, domain, pod).ok());
  ref.del({0, s((*cell)->key)});
  Result<Chunk> gone = read_chunk_at(v, domain, pod);
  require(!gone.ok() || gone->note != "twin");
}

bool allowed(const quorvane::hv::HvError& e) {
  using quorvane::hv::StatusCode;
  return e.code == StatusCode::NotFound || e.code == StatusCode::FailedPrecondition || e.code == StatusCode::Internal ||
         e.code == StatusCode::InvalidArgument || e.code == StatusCode::Aborted;
}

// Every chunk a selection hands over must read back through its message.
Status read_back(const Chunk& c, const std::optional<SelectorExtra>&) {
  (void)c.code.stable_hash();
  require(Chunk::from_proto(c.to_proto()).ok());
  return {};
}

void run_selections(const SubstrateView& v, Script& in) {
  using namespace quorvane;
  auto guarded = [](auto&& f) {
    try {
      f();
    } catch (const base::Stop&) {
      // a documented stop (for example a pool member that is no Learner)
    }
  };
  guarded([&] {
    Status s = ByItemKey(std::nullopt, std::nullopt).select(v, read_back);
    require(s.ok() || allowed(s.error()));
  });
  std::vector<uint32_t> offsets(256);
  for (uint32_t& o : offsets) o = in.byte();
  const uint32_t min = in.byte() % 12;
  guarded([&] {
    NearNeighborSearch nns(min, Literal::with_code(hv::SparseSegmented::from_offsets(hv::Model::MODEL_64K_8BIT, offsets)));
    Status s = nns.select(v, read_back);
    require(s.ok() || allowed(s.error()));
    Similar similar(Literal::with_code(hv::SparseSegmented::from_offsets(hv::Model::MODEL_64K_8BIT, offsets)));
    s = similar.select(v, read_back);
    require(s.ok() || allowed(s.error()));
  });
  guarded([&] {
    auto pool = load_from_view(v, hv::Domain::from_id(uint64_t(in.byte()) << 32));
    require(pool.ok() || allowed(pool.error()));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto model = quorvane::hv::Model::MODEL_64K_8BIT;
  InMemorySubstrate store(model, 0, 0);
  ReferenceStore ref;
  std::unique_ptr<MutableSubstrateView> view = std::move(store.new_mutable_view(std::nullopt)).value();
  Script in(data, size);
  const int64_t expiries[] = {0, -5, 1, kFarFuture};
  for (int steps = 0; !in.done() && steps < 200; ++steps) {
    switch (in.byte() % 10) {
      case 0: {
        const std::string k = in.key(), v = in.raw(8);
        const int64_t exp = expiries[in.byte() % 4];
        require(view->set(b(k), b(v), exp).ok());
        ref.set(k, v, exp);
        break;
      }
      case 1: {
        ReferenceStore::Matcher m{in.byte() % 3, in.key()};
        require(view->del(*make_matcher(m)).ok());
        ref.del(m);
        break;
      }
      case 2:
        require(view->commit().ok());
        ref.commit();
        break;
      case 3: {  // released without commit, then a read view
        view.reset();
        ref.drop_staging();
        auto r = std::move(store.new_view(std::nullopt)).value();
        require(!store.new_mutable_view(std::nullopt).ok());
        const std::string k = in.key();
        auto got = r->get(b(k));
        const auto want = ref.get(k, now_micros());
        require(got.ok() && got->has_value() == want.has_value() && (!want || s(**got) == *want));
        compare_scan(*r, ref, {in.byte() % 3, in.key()}, false);
        r.reset();
        view = std::move(store.new_mutable_view(std::nullopt)).value();
        break;
      }
      case 4: {
        const std::string k = in.key();
        auto got = view->get(b(k));
        const auto want = ref.staged_get(k, now_micros());
        require(got.ok() && got->has_value() == want.has_value() && (!want || s(**got) == *want));
        require(view->key_exists(b(k)) == want.has_value());
        break;
      }
      case 5:
        compare_scan(*view, ref, {in.byte() % 3, in.key()}, true);
        break;
      case 6:
        view.reset();
        ref.drop_staging();
        require(store.close().ok());
        ref.clear();
        view = std::move(store.new_mutable_view(std::nullopt)).value();
        break;
      case 7: {  // outside bytes in an item cell
        const uint64_t domain = uint64_t(in.byte()) << 32, pod = uint64_t(in.byte()) << 32;
        const base::Bytes key = ItemMemoryKey{model, domain, pod}.to_vec();
        const std::string value = in.raw(200);
        require(view->set(key, b(value), 0).ok());
        ref.set(s(key), value, 0);
        check_chunk_read(*view, domain, pod);
        const uint8_t low = in.byte();
        if (low != 0) write_twin(*view, ref, domain, pod | low, low % 2 == 0);
        break;
      }
      case 8:
        run_selections(*view, in);
        break;
      case 9: {  // an index cell naming an item of case 7
        const uint64_t domain = uint64_t(in.byte()) << 32, pod = uint64_t(in.byte()) << 32;
        const uint32_t position = uint32_t(in.byte()) << 8 | in.byte();
        const IndexBand band = in.byte() % 2 ? IndexBand::Id : IndexBand::Semantic;
        const base::Bytes key = IndexCompactEntryKey::make(model, band, 0, position, domain, pod).to_vec();
        require(view->set(key, {}, 0).ok());
        ref.set(s(key), "", 0);
        break;
      }
    }
  }
  return 0;
}
