// google.protobuf.Any as published: a type URL and the encoding of a message of that type.
// Packing messages into it and unpacking them is the business of the messages' owners.
#pragma once

#include <string>

#include "base/bytes.h"
#include "quorvane/proto/wire.h"

namespace quorvane::proto {

struct Any {
  static constexpr const char* kName = "Any";
  std::string type_url;
  base::Bytes value;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<Any> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const Any&) const = default;
};

}  // namespace quorvane::proto
