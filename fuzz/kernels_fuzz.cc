// libFuzzer target for the offset kernels: every instruction-set path must agree with the
// portable one, byte for byte, on any buffer contents.
//
// The first byte picks the model; the rest, repeated as needed, fills two packed buffers of that
// model. Checked on every path the processor has: the bind of the two (and of three), their
// overlap, and unpacking, adding and packing a range chosen by the next bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/kernels/isa.h"
#include "quorvane/hv/kernels/overlap.h"
#include "quorvane/hv/model.h"

namespace {

namespace hv = quorvane::hv;

struct Results {
  base::Bytes bind2, bind3, packed;
  uint32_t overlap = 0, overlap_identity = 0;
  std::vector<uint16_t> lanes;
  bool operator==(const Results&) const = default;
};

Results run(hv::Model m, const base::Bytes& a, const base::Bytes& b, uint32_t first, uint32_t count) {
  Results r;
  size_t size = a.size();
  r.bind2.assign(size, 0);
  r.bind3.assign(size, 0);
  const base::ByteView two[] = {a, b};
  const base::ByteView three[] = {a, b, a};
  hv::sum_offsets(m, two, r.bind2);
  hv::sum_offsets(m, three, r.bind3);
  r.overlap = hv::overlap_offsets(m, a, b);
  r.overlap_identity = hv::overlap_offsets(m, a, {});
  r.lanes.assign(count, 0);
  hv::unpack_offsets(m, b, first, count, r.lanes.data());
  hv::add_offsets(m, a, first, count, r.lanes.data());
  r.packed = a;
  hv::pack_offsets(m, r.packed, first, count, r.lanes.data());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  hv::Model m = static_cast<hv::Model>(1 + data[0] % 5);
  uint32_t n = hv::segment_size(m);
  uint32_t first = (uint32_t(data[1]) << 8 | data[2]) * 4 % n;
  uint32_t count = (uint32_t(data[3]) * 4 + 4) % (n - first + 4);
  count = count > n - first ? n - first : count;
  const uint8_t* body = data + 4;
  size_t body_size = size - 4;
  size_t bytes = hv::offsets_total_byte(m);
  base::Bytes a(bytes), b(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    a[i] = body_size ? body[i % body_size] : 0;
    b[i] = body_size ? uint8_t(body[(i * 7 + 3) % body_size] ^ (i & 1 ? 0 : 0x5A)) : 0;
  }
  hv::detail::cap_kernel_isa(hv::KernelIsa::kPortable);
  Results want = run(m, a, b, first, count);
  for (hv::KernelIsa isa : {hv::KernelIsa::kAvx2, hv::KernelIsa::kAvx512}) {
    if (isa > hv::detected_kernel_isa()) break;
    hv::detail::cap_kernel_isa(isa);
    if (!(run(m, a, b, first, count) == want)) __builtin_trap();
  }
  hv::detail::cap_kernel_isa(hv::KernelIsa::kAvx512);
  return 0;
}
