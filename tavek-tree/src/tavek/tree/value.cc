/*
 * Builds tree entries and turns type bytes into ValueType. Size limits are checked inside the
 * constructors' initializer lists, before the key is moved into place, so a key that is too long
 * or empty stops before an entry exists. The two strict decoders share value_type_from_byte() and
 * differ only in how they report a byte it refuses.
 */
#include "tavek/tree/value.h"

#include "base/stop.h"

namespace tavek::tree {

namespace {
void check_value_length(size_t n) { QV_CHECK(n <= kMaxValueSize, "values can be 2^32 bytes in length"); }
void check_key_length(size_t n) { QV_CHECK(n <= kMaxKeySize, "keys can be 65535 bytes in length"); }
void check_key_present(size_t n) { QV_CHECK(n != 0, "key may not be empty"); }
}  // namespace

std::string_view debug_name(ValueType t) {
  switch (t) {
    case ValueType::Value: return "Value";
    case ValueType::Tombstone: return "Tombstone";
    case ValueType::WeakTombstone: return "WeakTombstone";
    case ValueType::Indirection: return "Indirection";
  }
  return "?";
}

std::optional<ValueType> value_type_from_byte(uint8_t b) {
  // 3 is a gap in the numbering, so a plain upper bound would let it through; a new enumerator
  // must be added to this test as well.
  if (b <= 2 || b == 4) return ValueType(b);
  return std::nullopt;
}

TreeResult<ValueType> decode_value_type(uint8_t b) {
  if (auto t = value_type_from_byte(b)) return *t;
  return LsmTreeError(LsmTreeError::InvalidTag{"ValueType", b});
}

ValueType value_type_checked(uint8_t b) {
  auto t = value_type_from_byte(b);
  QV_CHECK(t.has_value(), "should be valid value type");
  return *t;
}

// The comma operator runs the length check before the move, while key still surely holds its
// bytes.
InternalKey::InternalKey(Slice key, uint64_t seqno_, ValueType type)
    : user_key((check_key_length(key.size()), std::move(key))), seqno(seqno_), value_type(type) {}

std::string InternalKey::display() const {
  const char* letter = "?";
  switch (value_type) {
    case ValueType::Value: letter = "V"; break;
    case ValueType::Tombstone: letter = "T"; break;
    case ValueType::WeakTombstone: letter = "W"; break;
    case ValueType::Indirection: letter = "Vb"; break;
  }
  return user_key.debug() + ":" + std::to_string(seqno) + ":" + letter;
}

// Both checks sit in the initializer of key because key is declared before value and so is
// initialized first; a bad size stops before value is built.
InternalValue::InternalValue(InternalKey k, base::ByteView v)
    : key((check_key_present(k.user_key.size()),
           check_value_length(v.size()), std::move(k))),
      value(v) {}

InternalValue::InternalValue(InternalKey k, Slice v)
    : key((check_key_present(k.user_key.size()), std::move(k))), value(std::move(v)) {}

InternalValue InternalValue::from_components(base::ByteView user_key, base::ByteView value, uint64_t seqno,
                                             ValueType value_type) {
  // Checked before copying, so an oversized key stops with its own text.
  check_key_length(user_key.size());
  // InternalKey repeats the length check, which passes by then; the empty-key check follows in
  // InternalValue.
  return InternalValue(InternalKey(Slice(user_key), seqno, value_type), value);
}

InternalValue InternalValue::from_components(Slice user_key, Slice value, uint64_t seqno, ValueType value_type) {
  return InternalValue(InternalKey(std::move(user_key), seqno, value_type), std::move(value));
}

}  // namespace tavek::tree
