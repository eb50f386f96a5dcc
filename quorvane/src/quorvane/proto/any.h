// google.protobuf.Any as published: a type URL and the encoding of a message of that type.
// Packing messages into it and unpacking them is the business of the messages' owners.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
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

// The full name a type URL names: the part after its last '/', which may be empty. Nothing for
// a URL without '/' or whose part after the last '/' begins with '.'.
std::optional<std::string_view> type_url_full_name(std::string_view type_url);

// Success when `type_url` and `expected_url` both have a full name and the two are equal
// (whatever precedes the last '/', such as a host name, is not compared).
// Error FailedPrecondition: "failed to decode Protobuf message: unexpected type URL.type_url:
// expected type URL: "<expected_url>" (got: "<type_url>")".
base::Status check_type_url(std::string_view type_url, std::string_view expected_url);

// An Any holding `type_url` and the encoding of `m`. Cannot fail.
template <typename M>
Any pack_any(const M& m, std::string_view type_url) {
  return Any{std::string(type_url), m.encode_to_vec()};
}

// The value of `any` decoded as an M, when its type URL names the message of `expected_url`
// (check_type_url's error otherwise); M's decode error when the value does not decode.
template <typename M>
Result<M> unpack_any(const Any& any, std::string_view expected_url) {
  if (base::Status s = check_type_url(any.type_url, expected_url); !s.ok()) return base::err(std::move(s).error());
  return M::decode(any.value);
}

}  // namespace quorvane::proto
