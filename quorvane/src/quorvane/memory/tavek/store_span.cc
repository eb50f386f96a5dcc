/*
 * Formats a store's log prefix once, when its span is opened; each event then copies that text and
 * appends its message.
 */
#include "quorvane/memory/tavek/store_span.h"

#include <fmt/format.h>

#include "base/log.h"

namespace quorvane::memory::tavek {

StoreSpan StoreSpan::open(std::string_view path, uint32_t realm) {
  StoreSpan span;
  // Doubled braces are fmt's escape for literal ones, so only the two single pairs take arguments.
  if (base::log::enabled(base::log::Level::Info)) span.prefix_ = fmt::format("tavek{{path={} realm={}}}: ", path, realm);
  return span;
}

std::string StoreSpan::event(std::string_view message) const {
  std::string text = prefix_;
  text += message;
  return text;
}

}  // namespace quorvane::memory::tavek
