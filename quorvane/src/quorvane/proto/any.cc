/*
 * Compares protobuf type URLs by the name after the last slash, so that unpack_any accepts a
 * message whatever host its URL gives.
 */
#include "quorvane/proto/any.h"

#include <fmt/format.h>

#include "quorvane/proto/message_codec.h"

namespace quorvane::proto {

QV_PROTO_DEFINE(Any)

std::optional<std::string_view> type_url_full_name(std::string_view type_url) {
  const size_t slash = type_url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = type_url.substr(slash + 1);
  if (!name.empty() && name.front() == '.') return std::nullopt;
  return name;
}

base::Status check_type_url(std::string_view type_url, std::string_view expected_url) {
  const std::optional<std::string_view> expected = type_url_full_name(expected_url);
  const std::optional<std::string_view> actual = type_url_full_name(type_url);
  // Two absent names do not match, so even identical URLs without a slash are refused. An empty
  // name, as in "a/", does equal another empty one.
  if (expected && actual && *expected == *actual) return {};
  return base::err(
      DecodeError(fmt::format("unexpected type URL.type_url: expected type URL: \"{}\" (got: \"{}\")", expected_url,
                              type_url))
          .to_hv_error());
}

}  // namespace quorvane::proto
