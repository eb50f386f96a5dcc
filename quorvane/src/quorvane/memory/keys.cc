/*
 * Turns addresses and index positions into the byte strings that cells are stored under, and reads
 * addresses back out of item keys. Item and index keys share one layout: a model letter, a kind
 * letter, then big-endian numbers, so byte order in the store follows numeric order field by
 * field. The interleave helper mixes domain and pod halves for both kinds, and the item readers
 * undo it by fixed offsets, so a change to it must be made in both places. Index entries pass the
 * range checks in make before they are encoded.
 */
#include "quorvane/memory/keys.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quorvane::memory {
namespace {

// The 8 key bytes of (d, p), as a big-endian 64-bit number.
uint64_t interleave(uint32_t d, uint32_t p) {
  // Alternates 16-bit pieces, domain first: d = 0x11112222 and p = 0x33334444 give
  // 0x1111333322224444. The casts widen before shifting, since a 32-bit value cannot be shifted by
  // 48.
  return uint64_t(d >> 16) << 48 | uint64_t(p >> 16) << 32 | uint64_t(d & 0xFFFF) << 16 | (p & 0xFFFF);
}

void append_interleave(base::Bytes& out, uint32_t d, uint32_t p) { base::append_be64(out, interleave(d, p)); }

uint8_t item_model_letter(Model model) {
  std::optional<uint8_t> letter = model_letter(model);
  if (!letter) [[unlikely]]
    base::stopf("ItemMemoryKey: unsupported model {}", hv::model_debug_name(model));
  return *letter;
}

uint8_t band_letter(IndexBand band) { return band == IndexBand::Id ? 'i' : 'I'; }

}  // namespace

std::optional<uint8_t> model_letter(Model model) {
  switch (model) {
    case Model::MODEL_64K_8BIT: return '8';
    case Model::MODEL_1M_10BIT: return 'A';
    case Model::MODEL_16M_12BIT: return 'C';
    default: return std::nullopt;
  }
}

const char* band_name(IndexBand band) {
  switch (band) {
    case IndexBand::Id: return "Id";
    case IndexBand::Semantic: return "Semantic";
    default: return "Unknown";
  }
}

void ItemMemoryKey::encode(base::Bytes& out) const {
  out.clear();
  out.push_back(item_model_letter(model));
  out.push_back(ItemMemoryKey::kItemLetter);
  append_interleave(out, uint32_t(domain_id >> 32), uint32_t(pod_seed >> 32));
  // A short address ends after 10 bytes, which drops its low halves even when one of them is
  // non-zero; full_array keeps them.
  if (!is_short()) append_interleave(out, uint32_t(domain_id), uint32_t(pod_seed));
}

base::Bytes ItemMemoryKey::to_vec() const {
  base::Bytes out;
  out.reserve(kItemKeyLength);
  encode(out);
  return out;
}

base::Bytes ItemMemoryKey::full_vec() const {
  const std::array<uint8_t, kItemKeyLength> a = full_array();
  return base::Bytes(a.begin(), a.end());
}

std::array<uint8_t, kItemKeyLength> ItemMemoryKey::full_array() const {
  std::array<uint8_t, kItemKeyLength> a;
  a[0] = item_model_letter(model);
  a[1] = ItemMemoryKey::kItemLetter;
  base::store_be64(a.data() + 2, interleave(uint32_t(domain_id >> 32), uint32_t(pod_seed >> 32)));
  base::store_be64(a.data() + 10, interleave(uint32_t(domain_id), uint32_t(pod_seed)));
  return a;
}

// Reads bytes 2-3 and 6-7, stepping over the pod piece between them, so it works on 10-byte and
// 18-byte keys alike.
uint32_t ItemMemoryKey::domain_high_of(base::ByteView key) {
  return uint32_t(base::load_be16(key.data() + 2)) << 16 | base::load_be16(key.data() + 6);
}

uint32_t ItemMemoryKey::domain_low_of(base::ByteView key) {
  return uint32_t(base::load_be16(key.data() + 10)) << 16 | base::load_be16(key.data() + 14);
}

// The key must have all 18 bytes, as the last read covers bytes 16 and 17.
std::pair<uint64_t, uint64_t> ItemMemoryKey::address_of(base::ByteView key) {
  // Two interleaves of (domain half, pod half), high halves first.
  auto half = [&](size_t at, size_t part) {
    return uint32_t(base::load_be16(key.data() + at + part)) << 16 | base::load_be16(key.data() + at + part + 4);
  };
  return {uint64_t(half(2, 0)) << 32 | half(10, 0), uint64_t(half(2, 2)) << 32 | half(10, 2)};
}

bool ItemMemoryKey::is_item_key(Model model, base::ByteView key) {
  if (key.size() != kItemKeyShortLength && key.size() != kItemKeyLength) return false;
  // A model without a letter compares unequal to any byte, so the answer is false here, where
  // encode would stop.
  return key[1] == kItemLetter && key[0] == model_letter(model);
}

base::Bytes ItemMemoryKey::prefix(Model model) { return {item_model_letter(model), ItemMemoryKey::kItemLetter}; }

IndexCompactEntryKey IndexCompactEntryKey::make(Model model, IndexBand band, uint16_t realm, uint32_t position,
                                                uint64_t domain_id, uint64_t pod_seed) {
  if (!model_letter(model) || (band != IndexBand::Id && band != IndexBand::Semantic)) [[unlikely]]
    base::stopf("IndexCompactEntryKey: unsupported model {} / kind {}", hv::model_debug_name(model), band_name(band));
  const unsigned position_bits = hv::width_bits(model);
  const unsigned realm_bits = 32 - position_bits;
  // With 20 position bits the realm has 12, so realm 4096 is refused because 4096 >> 12 is 1.
  if ((uint64_t(realm) >> realm_bits) != 0) [[unlikely]]
    base::stopf("IndexCompactEntryKey realm {} exceeds {}-bit max for {}", realm, realm_bits,
                hv::model_debug_name(model));
  if ((uint64_t(position) >> position_bits) != 0) [[unlikely]]
    base::stopf("IndexCompactEntryKey slot {} exceeds {}-bit max for {}", position, position_bits,
                hv::model_debug_name(model));
  IndexCompactEntryKey k;
  k.model_ = model;
  k.band_ = band;
  k.realm_ = realm;
  k.position_ = position;
  // The low halves are not kept, so addresses that differ only there get equal index keys.
  k.domain_high_ = uint32_t(domain_id >> 32);
  k.pod_high_ = uint32_t(pod_seed >> 32);
  return k;
}

std::array<uint8_t, kIndexKeyLength> IndexCompactEntryKey::to_array() const {
  std::array<uint8_t, kIndexKeyLength> out;
  out[0] = *model_letter(model_);
  out[1] = band_letter(band_);
  // The checks in make keep the two fields from overlapping: with 20 position bits, realm 3 and
  // position 5 give 0x00300005. Entries therefore sort by realm, then position.
  base::store_be32(&out[2], uint32_t(realm_) << hv::width_bits(model_) | position_);
  base::store_be64(&out[6], interleave(domain_high_, pod_high_));
  return out;
}

void IndexCompactEntryKey::encode(base::Bytes& out) const {
  const std::array<uint8_t, kIndexKeyLength> a = to_array();
  out.assign(a.begin(), a.end());
}

base::Bytes IndexCompactEntryKey::to_vec() const {
  const std::array<uint8_t, kIndexKeyLength> a = to_array();
  return base::Bytes(a.begin(), a.end());
}

base::Bytes IndexCompactEntryKey::posting_prefix() const {
  const std::array<uint8_t, kIndexKeyLength> a = to_array();
  return base::Bytes(a.begin(), a.begin() + kPostingPrefixLength);
}

hv::Status check_index_realm(Model model, uint32_t realm) {
  if (!model_letter(model))
    return hv::HvError::failed_precondition(fmt::format("index does not support model {}", hv::model_debug_name(model)));
  // Model codes 1, 2 and 3 give limits 65535, 4095 and 255. Unlike make, this returns an error
  // instead of stopping, so a caller can check a realm beforehand.
  const uint32_t limit = (uint32_t(1) << (20 - 4 * hv::model_code(model))) - 1;
  if (realm > limit)
    return hv::HvError::failed_precondition(
        fmt::format("index realm {} exceeds limit {} for model {}", realm, limit, hv::model_debug_name(model)));
  return {};
}

}  // namespace quorvane::memory
