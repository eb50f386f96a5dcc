// The entries a tree holds: ValueType, InternalKey, InternalValue, their limits, their one
// order, and the snapshot rule. Immutable once built; shared between threads freely.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"

namespace tavek::tree {

// Sequence numbers handed out never have the top bit set.
inline constexpr uint64_t kMaxSeqno = (uint64_t(1) << 63) - 1;
inline constexpr size_t kMaxKeySize = 65535;
inline constexpr uint64_t kMaxValueSize = UINT32_MAX;

// One byte. 3 and everything above 4 are no value type.
enum class ValueType : uint8_t { Value = 0, Tombstone = 1, WeakTombstone = 2, Indirection = 4 };

// "Value", "Tombstone", "WeakTombstone", "Indirection".
std::string_view debug_name(ValueType t);
// The type stored as `b`, or nothing.
std::optional<ValueType> value_type_from_byte(uint8_t b);
// A type byte read from stored data. Error InvalidTag(("ValueType", b)) when it names none.
TreeResult<ValueType> decode_value_type(uint8_t b);
// A type byte that code built. Stops: "should be valid value type" when it names none.
ValueType value_type_checked(uint8_t b);
// Types 1 and 2.
inline bool is_tombstone(ValueType t) { return t == ValueType::Tombstone || t == ValueType::WeakTombstone; }

// A read at sequence number `read_seqno` sees exactly the writes numbered below it.
inline bool seqno_visible(uint64_t seqno, uint64_t read_seqno) { return seqno < read_seqno; }

struct InternalKey {
  Slice user_key;
  uint64_t seqno = 0;
  ValueType value_type = ValueType::Value;

  InternalKey() = default;
  // Stops: "keys can be 65535 bytes in length" for a longer key. An empty key passes here
  // and is refused when the key goes into an InternalValue.
  InternalKey(Slice user_key, uint64_t seqno, ValueType value_type);

  bool is_tombstone() const { return tree::is_tombstone(value_type); }

  // The user key's debug form, the seqno and the type's letter (V, T, W, Vb) joined by colons:
  // "\"ab\":5:V".
  std::string display() const;

  // User keys ascending, then sequence numbers descending (the newest version first). The
  // value type takes no part: equal keys and numbers compare equal, whatever their types.
  friend std::strong_ordering operator<=>(const InternalKey& a, const InternalKey& b) noexcept {
    if (auto c = Slice::compare(a.user_key, b.user_key); c != 0) return c;
    return b.seqno <=> a.seqno;
  }
  friend bool operator==(const InternalKey& a, const InternalKey& b) noexcept {
    return a.seqno == b.seqno && a.user_key == b.user_key;
  }
};

struct InternalValue {
  InternalKey key;
  Slice value;  // empty for tombstones

  InternalValue() = default;
  // Stops, checked in this order: "key may not be empty", "values can be 2^32 bytes in length".
  InternalValue(InternalKey key, base::ByteView value);
  // The value is shared. Stops: "key may not be empty".
  InternalValue(InternalKey key, Slice value);

  // InternalKey then InternalValue. Stops, checked in this order: "keys can be 65535 bytes in
  // length", "key may not be empty", "values can be 2^32 bytes in length".
  static InternalValue from_components(base::ByteView user_key, base::ByteView value, uint64_t seqno,
                                       ValueType value_type);
  // Key and value already held; both are shared. Stops, in this order: "keys can be 65535
  // bytes in length", "key may not be empty".
  static InternalValue from_components(Slice user_key, Slice value, uint64_t seqno, ValueType value_type);

  const Slice& user_key() const { return key.user_key; }
  uint64_t seqno() const { return key.seqno; }
  ValueType value_type() const { return key.value_type; }
  bool is_tombstone() const { return key.is_tombstone(); }

  // Ordered by key only.
  friend std::strong_ordering operator<=>(const InternalValue& a, const InternalValue& b) noexcept {
    return a.key <=> b.key;
  }
  friend bool operator==(const InternalValue& a, const InternalValue& b) noexcept { return a.key == b.key; }
};

}  // namespace tavek::tree
