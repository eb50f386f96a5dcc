// The five models and the packed-offsets layout every hypervector is stored in.
//
// A model with parameter b has 2^b segments of 2^b bits, one bit ON per segment; a vector is
// its 2^b segment offsets packed b bits each as one big-endian bit stream (no header, no
// padding). An empty buffer stands for the identity vector: every offset 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/bytes.h"

namespace quorvane::hv {

enum class Model : int32_t {
  MODEL_UNKNOWN = 0,
  MODEL_64K_8BIT = 1,
  MODEL_1M_10BIT = 2,
  MODEL_16M_12BIT = 3,
  MODEL_256M_14BIT = 4,
  MODEL_4G_16BIT = 5,
};
constexpr std::array<Model, 5> kAllModels = {Model::MODEL_64K_8BIT, Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT,
                                             Model::MODEL_256M_14BIT, Model::MODEL_4G_16BIT};

// Codes 1 to 5; nothing for any other code, 0 included.
std::optional<Model> model_from_i32(int32_t code);
inline int32_t model_code(Model m) { return static_cast<int32_t>(m); }
// "Unknown", "Model64k8bit", ... "Model4g16bit" (debug names of the values 0 to 5).
const char* model_debug_name(Model m);

// Size functions. Stops: "invalid model" for MODEL_UNKNOWN.
uint8_t sparsity_bits(Model m);  // b
uint8_t width_bits(Model m);     // 2b
uint32_t segment_size(Model m);  // 2^b
uint32_t segment_mask(Model m);  // 2^b - 1
uint32_t offsets_total_byte(Model m);
uint64_t cardinality(Model m);  // = segment_size
uint64_t width(Model m);        // 2^(2b); 2^32 for model 5
double sparsity(Model m);       // cardinality / width
inline uint32_t thres_noise(Model) { return 8; }
inline uint32_t random_overlap(Model) { return 1; }

// Offsets of segments first..first+3 (first a multiple of 4); zeros for an empty buffer.
// Stops: "segment index out of range: ..." when the group lies outside a non-empty buffer.
std::array<uint32_t, 4> unpack4(Model m, base::ByteView packed, uint32_t first_segment);
// Writes the group of first_segment into a buffer of the model's full size; each value is
// reduced to its low b bits.
void pack4(Model m, std::span<uint8_t> packed, uint32_t first_segment, uint32_t o0, uint32_t o1, uint32_t o2,
           uint32_t o3);

// One segment's offset, touching only the bytes that hold it (the generic forms below check).
// REQUIRES: the buffer holds the segment.
uint32_t get_offset_10(const uint8_t* packed, uint32_t segment);
uint32_t get_offset_12(const uint8_t* packed, uint32_t segment);
uint32_t get_offset_14(const uint8_t* packed, uint32_t segment);
uint32_t get_offset_16(const uint8_t* packed, uint32_t segment);
// Writes one segment's offset (low b bits), leaving the neighbours' bits unchanged.
void set_offset_10(uint8_t* packed, uint32_t segment, uint32_t value);
void set_offset_12(uint8_t* packed, uint32_t segment, uint32_t value);
void set_offset_14(uint8_t* packed, uint32_t segment, uint32_t value);
void set_offset_16(uint8_t* packed, uint32_t segment, uint32_t value);

// Checked forms for any model: 0 for an empty buffer. Stops: "segment index out of range:
// segment <s> of model <m> with a buffer of <n> bytes" for a segment of cardinality or more
// on a non-empty buffer, or a buffer of the wrong size.
uint32_t get_offset(Model m, base::ByteView packed, uint32_t segment);
void set_offset(Model m, std::span<uint8_t> packed, uint32_t segment, uint32_t value);

// Whole-vector conversions between packed bytes and one offset per segment. Stops: "buf size
// mismatch?" (both sizes) for a list whose length is not segment_size.
void unpack_all(Model m, base::ByteView packed, std::span<uint32_t> out);
base::Bytes pack_all(Model m, std::span<const uint32_t> offsets);

// XXH64 (seed 0) of offsets_total_byte zero bytes: the stable hash of the identity vector.
uint64_t identity_hash(Model m);

}  // namespace quorvane::hv

template <>
struct fmt::formatter<quorvane::hv::Model> : fmt::formatter<int> {
  auto format(quorvane::hv::Model m, format_context& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(m), ctx);
  }
};
