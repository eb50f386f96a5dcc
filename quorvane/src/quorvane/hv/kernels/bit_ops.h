// Bulk moves of segment offsets between packed buffers and 16-bit lanes, and the bind of whole
// buffers: the inner loops of every kernel (bind, power, random offsets, index walk). Each runs
// the instruction-set path kernel_isa() answers; every path gives the same bytes.
//
// Every offset fits in 16 bits (b <= 16), so the lanes are uint16_t; sums and products kept
// modulo 2^16 have the same low b bits as the exact values. A packed buffer is either empty
// (the identity: every offset reads 0) or exactly offsets_total_byte(m) bytes; Stops: "model
// mismatch" for any other size, before a byte is read. Ranges start on a group boundary
// (a multiple of 4 segments) and hold a multiple of 4 segments, inside the model's 2^b.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "quorvane/hv/model.h"

namespace quorvane::hv {

// Segments per chunk in the chunked kernels: 4 KiB of 16-bit lanes, so scratch stays in L1
// and on the stack.
constexpr uint32_t kOffsetChunk = 2048;

// Stops: "model mismatch" unless `packed` is empty or exactly the model's packed size.
void check_packed_size(Model m, base::ByteView packed);

// out[i] = offset of segment first + i, for i < count. Zeros for an empty buffer.
void unpack_offsets(Model m, base::ByteView packed, uint32_t first, uint32_t count, uint16_t* out);

// acc[i] += offset of segment first + i (wrapping in 16 bits). Nothing for an empty buffer.
void add_offsets(Model m, base::ByteView packed, uint32_t first, uint32_t count, uint16_t* acc);

// Writes in[i] (its low b bits) as the offset of segment first + i into a full-size buffer.
// Only the bytes of the range are written.
void pack_offsets(Model m, std::span<uint8_t> packed, uint32_t first, uint32_t count, const uint16_t* in);

// out = per segment the sum of the offsets of every buffer in `ops`, modulo 2^b, in one pass.
// No buffer gives all zeros. REQUIRES: every buffer full-size (Stops: "model mismatch"), and
// `out` (Stops: "buf size mismatch?").
void sum_offsets(Model m, std::span<const base::ByteView> ops, std::span<uint8_t> out);

namespace detail {
// For tests and figures: true keeps every kernel on the portable path (detail::cap_kernel_isa
// with kPortable), false lifts the cap. Process-wide.
void use_portable_offsets(bool portable);
}  // namespace detail

}  // namespace quorvane::hv
