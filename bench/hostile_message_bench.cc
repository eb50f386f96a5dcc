// What one small message can cost: a Parcel of 16,000 four-byte parts of the largest model
// (64 KB on the wire), decoded, read into a value and hashed. Each step runs in a child process
// of its own, so its peak resident memory is its own; beside it the same Parcel built in
// process from the same parts, whose parts keep their contents once computed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/reader.h"
#include "quorvane/proto/hv_messages.h"

namespace {

using namespace quorvane;
constexpr int kParts = 16000;

base::Bytes parcel_message() {
  base::Bytes parts;
  for (int i = 0; i < kParts; ++i) parts.insert(parts.end(), {0x0a, 0x02, 0x10, 0x05});  // {model: 5}
  base::Bytes m = {0x08, 0x07, 0x10, 0x05, 0x8a, 0x01};  // hint 7, model 5, field 17
  for (size_t n = parts.size(); ; n >>= 7) {
    if (n < 0x80) { m.push_back(uint8_t(n)); break; }
    m.push_back(uint8_t(n | 0x80));
  }
  m.insert(m.end(), parts.begin(), parts.end());
  return m;
}

// Runs `step` in a child; prints its wall time and its peak resident memory over the input size.
void measure(const char* label, size_t input, const std::function<void()>& step) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    auto t0 = std::chrono::steady_clock::now();
    step();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-52s %8.3f s", label, s);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double mib = double(usage.ru_maxrss) / 1024.0;
  std::printf("  peak %9.1f MiB  (%7.0f bytes per input byte)\n", mib, double(usage.ru_maxrss) * 1024.0 / double(input));
}

}  // namespace

int main() {
  const base::Bytes msg = parcel_message();
  std::printf("message: %zu bytes, %d parts of model 5\n", msg.size(), kParts);
  measure("nothing (process baseline)", msg.size(), [] {});
  measure("decode", msg.size(), [&] {
    auto m = proto::HyperBinaryProto::decode(msg);
    if (!m.ok()) std::abort();
  });
  measure("decode + read", msg.size(), [&] {
    auto m = proto::HyperBinaryProto::decode(msg);
    auto v = hv::types::from_proto(m.value());
    if (!v.ok()) std::abort();
  });
  measure("decode + read + hash", msg.size(), [&] {
    auto m = proto::HyperBinaryProto::decode(msg);
    auto v = hv::types::from_proto(m.value());
    std::printf("hash %016llx  ", (unsigned long long)v.value().stable_hash());
  });
  measure("reference: built in process + hash (parts kept)", msg.size(), [&] {
    std::vector<hv::HyperBinaryKind> parts;
    for (int i = 0; i < kParts; ++i)
      parts.emplace_back(hv::Sparkle::from_domain_pod(hv::Model::MODEL_4G_16BIT, hv::Domain(), hv::Pod()));
    hv::HyperBinaryKind v(hv::Parcel::from_members(hv::Seed128(), std::move(parts)));
    std::printf("hash %016llx  ", (unsigned long long)v.stable_hash());
  });
  return 0;
}
