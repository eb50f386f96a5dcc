// How many computed contents a value holds at once while it computes: this program counts the
// live allocations of exactly one content's size (the packed offsets of the largest model), so
// that computing a value read from a message, or reading its members one by one, is seen to
// hold a handful of contents, not one per member. (It replaces the global allocation functions,
// so it is a program of its own.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/types/reader.h"
#include "quorvane/proto/hv_messages.h"

namespace {

constexpr size_t kContentBytes = 131072;  // offsets_total_byte(MODEL_4G_16BIT)
std::atomic<int> g_live{0};
std::atomic<int> g_peak{0};

// Every block carries its size in a header, so that a release knows what it releases.
constexpr size_t kHeader = alignof(std::max_align_t);

void* allocate(size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = size;
  if (size == kContentBytes) {
    int now = g_live.fetch_add(1) + 1;
    for (int peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
  }
  return p + kHeader;
}

void release(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  if (*reinterpret_cast<size_t*>(p) == kContentBytes) g_live.fetch_sub(1);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace quorvane::hv {
namespace {

using proto::HyperBinaryProto;
constexpr int32_t kModel5 = 5;
constexpr int kMembers = 200;

HyperBinaryProto head(int32_t hint) {
  HyperBinaryProto m;
  m.hint = hint;
  m.model = kModel5;
  return m;
}
// Members that differ (seed i), so that nothing is shared between them.
std::vector<HyperBinaryProto> parts(int n) {
  std::vector<HyperBinaryProto> out;
  for (int i = 0; i < n; ++i) {
    HyperBinaryProto p = head(0);
    p.pod.emplace().seed = uint64_t(i + 1);
    out.push_back(std::move(p));
  }
  return out;
}
HyperBinaryProto parcel_of(int n) {
  HyperBinaryProto m = head(7);
  m.parcel.emplace().parts = parts(n);
  return m;
}

HyperBinaryKind read(const HyperBinaryProto& m) {
  Result<HyperBinaryKind> v = types::from_proto(HyperBinaryProto::decode(m.encode_to_vec()).value());
  EXPECT_TRUE(v.ok());
  return std::move(v).value();
}

// The most contents alive at once while `step` runs, beyond those alive before it.
int peak_during(const std::function<void()>& step) {
  int before = g_live.load();
  g_peak.store(before);
  step();
  return g_peak.load() - before;
}

struct Case {
  const char* kind;
  std::function<HyperBinaryProto()> message;
};

std::vector<Case> cases() {
  return {
      {"Set", [] { HyperBinaryProto m = head(3); m.set.emplace().members = parts(kMembers); return m; }},
      {"Sequence", [] { HyperBinaryProto m = head(4); m.sequence.emplace().members = parts(kMembers); return m; }},
      {"Octopus",
       [] {
         HyperBinaryProto m = head(5);
         auto& o = m.octopus.emplace();
         o.values = parts(kMembers);
         for (int i = 0; i < kMembers; ++i) o.keys.emplace_back().word = "k" + std::to_string(i);
         return m;
       }},
      {"Knot", [] { HyperBinaryProto m = head(6); m.knot.emplace().parts = parts(kMembers); return m; }},
      {"Parcel", [] { return parcel_of(kMembers); }},
      {"Dart between two Parcels",
       [] {
         HyperBinaryProto m = head(9);
         auto& d = m.dart.emplace();
         d.tail.emplace(parcel_of(kMembers / 2));
         d.head.emplace(parcel_of(kMembers / 2));
         return m;
       }},
  };
}

// Computing a read value holds a few contents at a time (its own, the term being bundled and
// the bundle's scratch), whatever its member count.
TEST(ContentBudget, ComputingAReadValueHoldsAFewContentsAtOnce) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.kind);
    HyperBinaryKind v = read(c.message());
    int peak = peak_during([&] { (void)v.stable_hash(); });
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 8);
  }
}

// Reading every member through the accessors, one at a time, with the value alive.
TEST(ContentBudget, ReadingMembersOneByOneKeepsNoneInTheValue) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.kind);
    HyperBinaryKind v = read(c.message());
    int peak = peak_during([&] {
      if (const Set* s = v.get_if<Set>())
        for (uint64_t i = 0; i < s->members.size(); ++i) (void)s->member(i).stable_hash();
      if (const Sequence* s = v.get_if<Sequence>())
        for (uint64_t i = 0; i < s->members.size(); ++i) (void)s->member(i).stable_hash();
      if (const Parcel* p = v.get_if<Parcel>())
        for (const HyperBinaryKind& m : p->parts) (void)m.detached().stable_hash();
      if (const Dart* d = v.get_if<Dart>()) {
        (void)d->tail().detached().stable_hash();
        (void)d->head().detached().stable_hash();
      }
    });
    EXPECT_LE(peak, 8);
  }
}

}  // namespace
}  // namespace quorvane::hv
