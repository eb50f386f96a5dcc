// What one small message can cost, for every kind of hypervector: a message of about 64 KB of
// the largest model (the container kinds filled with four-byte parts, an Octopus with 8,000
// keyed values, a Learner with 16,000 deferred entries, a Dart between two Parcels of 8,000
// parts), decoded, read into a value and hashed; for the kinds with members, also read member
// by member through the accessors, hashing each, with the value kept alive. Each step runs in a
// child process of its own, so its peak resident memory is its own. Beside them, the baseline of
// a child that does nothing, and the same Parcel built in process from the same parts, whose
// parts keep their contents once computed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/testing/many_parts_messages.h"
#include "quorvane/hv/types/reader.h"
#include "quorvane/proto/hv_messages.h"

namespace {

using namespace quorvane;
using proto::HyperBinaryProto;
constexpr int32_t kModel = 5;
constexpr int kParts = 16000;

using hv::testing::kind_message;
using hv::testing::many_parts_message;

struct Kind {
  const char* name;
  std::function<HyperBinaryProto()> message;
};

std::vector<Kind> kinds() {
  return {
      {"SparseSegmented (131072 offset bytes)",
       [] {
         HyperBinaryProto m = kind_message(1, kModel);
         m.offsets = proto::SharedBytes(base::Bytes(131072, 0x5a));
         return m;
       }},
      {"Sparkle", [] { return kind_message(0, kModel); }},
      {"Cyclone (period 65536)",
       [] {
         HyperBinaryProto m = kind_message(8, kModel);
         m.cyclone.emplace().period = 65536;
         return m;
       }},
      {"Set (16000 members)", [] { return many_parts_message(3, kModel, kParts, false); }},
      {"Sequence (16000 members)", [] { return many_parts_message(4, kModel, kParts, false); }},
      {"Octopus (8000 keyed values)", [] { return many_parts_message(5, kModel, kParts / 2, false); }},
      {"Knot (16000 parts)", [] { return many_parts_message(6, kModel, kParts, false); }},
      {"Parcel (16000 parts)", [] { return many_parts_message(7, kModel, kParts, false); }},
      {"Dart (two Parcels of 8000 parts)", [] { return many_parts_message(9, kModel, kParts, false); }},
      {"Learner (16000 deferred entries)", [] { return many_parts_message(2, kModel, kParts, false); }},
  };
}

// Runs `step` in a child; prints its wall time and its peak resident memory over the input size.
void measure(const std::string& label, size_t input, const std::function<void()>& step) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    auto t0 = std::chrono::steady_clock::now();
    step();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-58s %8.3f s", label.c_str(), s);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-58s failed", label.c_str());
  double mib = double(usage.ru_maxrss) / 1024.0;
  std::printf("  peak %9.1f MiB  (%7.0f bytes per input byte)\n", mib,
              double(usage.ru_maxrss) * 1024.0 / double(input));
}

hv::HyperBinaryKind read(const base::Bytes& msg) {
  auto m = HyperBinaryProto::decode(msg);
  if (!m.ok()) std::abort();
  auto v = hv::types::from_proto(m.value());
  if (!v.ok()) std::abort();
  return std::move(v).value();
}

// The members a caller reads one by one: what the accessors hand out (Set::member, and the
// detached copies the Python accessors make), hashed in turn.
bool has_members(const hv::HyperBinaryKind& v) {
  return v.is<hv::Set>() || v.is<hv::Sequence>() || v.is<hv::Parcel>() || v.is<hv::Dart>();
}
uint64_t hash_members(const hv::HyperBinaryKind& v) {
  uint64_t h = 0;
  if (const auto* s = v.get_if<hv::Set>())
    for (uint64_t i = 0; i < s->members.size(); ++i) h ^= s->member(i).stable_hash();
  if (const auto* s = v.get_if<hv::Sequence>())
    for (uint64_t i = 0; i < s->members.size(); ++i) h ^= s->member(i).stable_hash();
  if (const auto* p = v.get_if<hv::Parcel>())
    for (const auto& m : p->parts) h ^= m.detached().stable_hash();
  if (const auto* d = v.get_if<hv::Dart>()) h ^= d->tail().detached().stable_hash() ^ d->head().detached().stable_hash();
  return h;
}

}  // namespace

int main() {
  measure("nothing (process baseline)", 1, [] {});
  for (const Kind& k : kinds()) {
    const base::Bytes msg = k.message().encode_to_vec();
    std::printf("== %s: %zu bytes\n", k.name, msg.size());
    measure("  decode", msg.size(), [&] {
      if (!HyperBinaryProto::decode(msg).ok()) std::abort();
    });
    measure("  decode + read", msg.size(), [&] { (void)read(msg); });
    measure("  decode + read + hash", msg.size(), [&] {
      std::printf("hash %016llx  ", (unsigned long long)read(msg).stable_hash());
    });
    if (has_members(read(msg)))
      measure("  decode + read + hash of every member, one by one", msg.size(), [&] {
        hv::HyperBinaryKind v = read(msg);
        std::printf("xor  %016llx  ", (unsigned long long)hash_members(v));
      });
  }
  const base::Bytes parcel = many_parts_message(7, kModel, kParts, false).encode_to_vec();
  measure("reference: the Parcel built in process + hash (parts kept)", parcel.size(), [&] {
    std::vector<hv::HyperBinaryKind> ps;
    for (int i = 0; i < kParts; ++i)
      ps.emplace_back(hv::Sparkle::from_domain_pod(hv::Model::MODEL_4G_16BIT, hv::Domain(), hv::Pod()));
    hv::HyperBinaryKind v(hv::Parcel::from_members(hv::Seed128(), std::move(ps)));
    std::printf("hash %016llx  ", (unsigned long long)v.stable_hash());
  });
  return 0;
}
