// google.protobuf.Any as published: a type URL and the encoding of a message of that type.
// Packing messages into it and unpacking them is the business of the messages' owners.
#pragma once

#include <string>

#include "base/bytes.h"
#include "quorvane/proto/message.h"

namespace quorvane::proto {

struct Any {
  static constexpr const char* kName = "Any";
  std::string type_url;
  base::Bytes value;

  static constexpr auto kFields = std::tuple{
      field(1, "type_url", &Any::type_url, kind::String{}),
      field(2, "value", &Any::value, kind::Bytes{}),
  };
  QV_PROTO_MESSAGE(Any);
};

}  // namespace quorvane::proto
