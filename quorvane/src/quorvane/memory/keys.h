// The byte layouts of the two kinds of cell key a store holds: item keys (a stored chunk) and
// index keys (one ON bit of one chunk's vector). They are stored data: the embedded store writes
// them to disk and routes cells by their first two bytes, so every byte here is fixed. All
// multi-byte integers are big-endian.
//
// Keys exist for models 1 to 3 only; the first byte of every key is the model letter.
//
//   model | letter | b  | position bits 2b | realm bits 32-2b
//   1     | '8'    | 8  | 16               | 16
//   2     | 'A'    | 10 | 20               | 12
//   3     | 'C'    | 12 | 24               | 8
//
// Id interleave: a pair of 32-bit words (D, P) is written as 8 bytes: high 16 bits of D, high
// 16 of P, low 16 of D, low 16 of P.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/model.h"

namespace quorvane::memory {

using hv::Model;

// The model letter of a model with keys ('8', 'A', 'C'); nothing for any other model.
std::optional<uint8_t> model_letter(Model model);

// The index band an index cell belongs to.
enum class IndexBand : uint8_t {
  Unknown = 0,
  Id = 1,        // positions of a chunk's identity Sparkle; key letter 'i'
  Semantic = 2,  // positions of a chunk's code; key letter 'I'
};
// "Unknown", "Id", "Semantic"; "Unknown" for any other value too.
const char* band_name(IndexBand band);

// Length of an item key whose low halves are both non-zero, and of one that has only the high
// halves.
constexpr size_t kItemKeyLength = 18;
constexpr size_t kItemKeyShortLength = 10;
constexpr size_t kIndexKeyLength = 14;
// Leading bytes shared by every index cell of one (model, band, realm, position).
constexpr size_t kPostingPrefixLength = 6;

// The key of an item cell, whose value is a stored chunk:
//   0      model letter
//   1      'm'
//   2..9   interleave of (high half of domain id, high half of pod seed)
//   10..17 interleave of (low halves); written by encode only when both low halves are non-zero
// So the 10-byte form carries only the high halves, and [letter]['m'][8 bytes] is the prefix
// of every item whose ids share those high halves. An address with a zero low half may
// therefore find its 10-byte cell taken by another such address; it then uses the 18-byte form
// of all four halves (full_vec), a key that encode never writes for it, so that no other
// address ever uses it (quorvane/memory/item_cells.h decides which of the two an address uses).
struct ItemMemoryKey {
  // The second byte of every item key.
  static constexpr uint8_t kItemLetter = 'm';

  Model model = Model::MODEL_UNKNOWN;
  uint64_t domain_id = 0;
  uint64_t pod_seed = 0;

  // Whether encode writes the 10-byte form: the domain id or the pod seed has a zero low half.
  bool is_short() const { return uint32_t(domain_id) == 0 || uint32_t(pod_seed) == 0; }
  // Clears `out` and writes the 10 or 18 bytes.
  // Stops: "ItemMemoryKey: unsupported model <model debug name>" for a model other than 1-3.
  void encode(base::Bytes& out) const;
  // The encoding in a new buffer. Stops as encode.
  base::Bytes to_vec() const;
  // The 18 bytes of all four halves, whatever they hold; equal to to_vec() when !is_short().
  // Stops as encode.
  base::Bytes full_vec() const;
  // The same bytes without an allocation. Stops as encode.
  std::array<uint8_t, kItemKeyLength> full_array() const;
  // The two bytes [model letter]['m'] shared by every item key of a model. Stops as encode.
  static base::Bytes prefix(Model model);
  // The parts of the domain id an item key holds: the high half (bytes 2-3 and 6-7) of a key of
  // 10 bytes or more; the low half (bytes 10-11 and 14-15) of an 18-byte key.
  // REQUIRES: key.size() >= 10, and == 18 for the low half.
  static uint32_t domain_high_of(base::ByteView key);
  static uint32_t domain_low_of(base::ByteView key);
  // The (domain id, pod seed) of the four halves an 18-byte key holds.
  // REQUIRES: key.size() == 18.
  static std::pair<uint64_t, uint64_t> address_of(base::ByteView key);
  // Whether `key` is a 10- or 18-byte item key of `model`.
  static bool is_item_key(Model model, base::ByteView key);
  // Whether the four halves of an 18-byte key have a zero low half, as a short address's full
  // key has. Inline: an item scan asks it of every cell.
  // REQUIRES: key.size() == 18.
  static bool has_short_low_halves(base::ByteView key) {
    // Bytes 10 to 17 interleave the low halves of the domain id (10, 11, 14, 15) and of the pod
    // seed (12, 13, 16, 17).
    const uint64_t low_halves = base::load_le64(key.data() + kItemKeyShortLength);
    return (low_halves & 0x0000FFFF0000FFFFull) == 0 || (low_halves & 0xFFFF0000FFFF0000ull) == 0;
  }
  // Whether `key` is a cell a short address of `model` may live in: a 10-byte item key, or an
  // 18-byte one with a zero low half.
  static bool is_short_address_cell(Model model, base::ByteView key) {
    return is_item_key(model, key) && (key.size() == kItemKeyShortLength || has_short_low_halves(key));
  }
};

// The key of an index cell, whose value is empty; always 14 bytes:
//   0      model letter
//   1      band letter: 'i' (Id) or 'I' (Semantic)
//   2..5   big-endian 32-bit (realm << 2b) | position
//   6..13  interleave of (high half of domain id, high half of pod seed): the item id that
//          near-neighbour search counts, read as a big-endian 64-bit number
// Bytes 0..5 are the posting prefix of (model, band, realm, position).
class IndexCompactEntryKey {
 public:
  // Checks, in this order:
  // Stops: "IndexCompactEntryKey: unsupported model <model> / kind <band>" (display names) for a
  //        model other than 1-3 or a band other than Id and Semantic.
  // Stops: "IndexCompactEntryKey realm <realm> exceeds <32-2b>-bit max for <model>" when
  //        realm >= 2^(32-2b).
  // Stops: "IndexCompactEntryKey slot <position> exceeds <2b>-bit max for <model>" when
  //        position >= 2^(2b).
  // Only the high 32 bits of the two ids are kept.
  static IndexCompactEntryKey make(Model model, IndexBand band, uint16_t realm, uint32_t position,
                                   uint64_t domain_id, uint64_t pod_seed);

  // Clears `out` and writes the 14 bytes.
  void encode(base::Bytes& out) const;
  base::Bytes to_vec() const;
  // The 14 bytes without an allocation.
  std::array<uint8_t, kIndexKeyLength> to_array() const;
  // The first kPostingPrefixLength bytes: the posting prefix of (model, band, realm, position).
  base::Bytes posting_prefix() const;

  Model model() const { return model_; }
  IndexBand band() const { return band_; }
  uint16_t realm() const { return realm_; }
  uint32_t position() const { return position_; }
  uint32_t domain_high() const { return domain_high_; }
  uint32_t pod_high() const { return pod_high_; }

 private:
  IndexCompactEntryKey() = default;
  Model model_ = Model::MODEL_UNKNOWN;
  IndexBand band_ = IndexBand::Unknown;
  uint16_t realm_ = 0;
  uint32_t position_ = 0;
  uint32_t domain_high_ = 0;
  uint32_t pod_high_ = 0;
};

// The check a store applies to its configured realm before it writes index cells.
// Error FailedPrecondition: "index does not support model <model debug name>" for a model
//   other than 1-3.
// Error FailedPrecondition: "index realm <realm> exceeds limit <limit> for model <model>" when
//   realm > 2^(20 - 4*model) - 1 (65535, 4095, 255).
hv::Status check_index_realm(Model model, uint32_t realm);

}  // namespace quorvane::memory
