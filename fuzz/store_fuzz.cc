// libFuzzer target for the in-process store and the chunk reads over it.
//
// The input is a script of operations on one store: sets with outside keys, values and
// expirations, deletions by any matcher, commits, views released without commit, reads and
// scans, closes. Every answer is compared with a plain reference of the same semantics
// (quorvane/memory/testing/reference_store.h); any difference traps. Item cells also receive
// outside bytes as values, which read_chunk_at must refuse with an error record or turn into a
// chunk whose message reads back.
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/keys.h"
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
  // Up to 5 bytes from a small alphabet, so keys collide and share prefixes.
  std::string key() {
    static const char kAlphabet[] = {'\0', 'a', 'b', '\xff'};
    std::string k;
    for (int n = byte() % 6; n > 0; --n) k += kAlphabet[byte() % 4];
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto model = quorvane::hv::Model::MODEL_64K_8BIT;
  InMemorySubstrate store(model, 0, 0);
  ReferenceStore ref;
  std::unique_ptr<MutableSubstrateView> view = std::move(store.new_mutable_view(std::nullopt)).value();
  Script in(data, size);
  const int64_t expiries[] = {0, -5, 1, kFarFuture};
  for (int steps = 0; !in.done() && steps < 200; ++steps) {
    switch (in.byte() % 8) {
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
        break;
      }
    }
  }
  return 0;
}
