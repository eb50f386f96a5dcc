// SharedBytes: an immutable, reference-counted byte buffer for the byte fields of messages.
//
// Copying shares the bytes (packed offsets reach 128 KiB); nothing can change them once built.
#pragma once

#include <memory>

#include "base/bytes.h"

namespace quorvane::proto {

class SharedBytes {
 public:
  // The empty buffer; holds no allocation.
  SharedBytes() = default;
  // Takes the bytes over; an empty vector gives the empty buffer.
  explicit SharedBytes(base::Bytes bytes);
  // A new buffer holding a copy of `b`.
  static SharedBytes copy_of(base::ByteView b);

  // Valid while this value or any copy of it lives.
  base::ByteView view() const { return buf_ ? base::ByteView(*buf_) : base::ByteView(); }
  const uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
  size_t size() const { return buf_ ? buf_->size() : 0; }
  bool empty() const { return size() == 0; }

  // Equal contents (not identity).
  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const base::Bytes> buf_;
};

}  // namespace quorvane::proto
