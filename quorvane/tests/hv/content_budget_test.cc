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
#include "quorvane/hv/testing/many_parts_messages.h"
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

// Every form that pairs with these releases: the plain, sized and non-throwing ones (over-aligned
// blocks keep the runtime's own pair).
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quorvane::hv {
namespace {

using proto::HyperBinaryProto;
constexpr int32_t kModel5 = 5;
constexpr int kMembers = 200;

HyperBinaryProto message(int32_t hint) { return testing::many_parts_message(hint, kModel5, kMembers, true); }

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
  return {{"Set", [] { return message(3); }},    {"Sequence", [] { return message(4); }},
          {"Octopus", [] { return message(5); }}, {"Knot", [] { return message(6); }},
          {"Parcel", [] { return message(7); }},  {"Dart between two Parcels", [] { return message(9); }}};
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
