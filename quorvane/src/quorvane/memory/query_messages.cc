/*
 * Reduces domains and pods to their message forms, rebuilds a target from them, and renders both
 * forms as debug text. The append_debug overloads go through append_optional, which writes the
 * None or Some wrapper and leaves the value to a callback. Records are rendered by hv::debug_text
 * and messages by append_message_debug. Text is appended to the caller's string, so pieces can be
 * chained without temporaries.
 */
#include "quorvane/memory/query_messages.h"

#include <iterator>

#include <fmt/format.h>

#include "quorvane/hv/display.h"
#include "quorvane/hv/types/header.h"

namespace quorvane::memory {
namespace {

// Message enums are plain integers and may hold a value with no declared name; such a value is
// printed in decimal, so it stays visible in the text.
void append_name_or_number(std::string& sink, int32_t value, std::optional<std::string_view> name) {
  if (name)
    sink.append(*name);
  else
    fmt::format_to(std::back_inserter(sink), "{}", value);
}

// `debug` is called only when there is a value, so callbacks need no check for an absent one.
template <typename T, typename Debug>
void append_optional(std::string& sink, const std::optional<T>& v, Debug&& debug) {
  if (!v) {
    sink += "None";
    return;
  }
  sink += "Some(";
  debug(sink, *v);
  sink += ")";
}

}  // namespace

hv::Seed128 ProducerHead::target() const { return hv::types::seed_from_proto(domain, pod); }

std::optional<proto::Domain> domain_message(const hv::Domain& domain) { return hv::types::domain_to_proto(domain); }

std::optional<proto::Pod> pod_message(const hv::Pod& pod) { return hv::types::pod_to_proto(pod); }

void append_message_debug(std::string& sink, const proto::Domain& d) {
  sink += "Domain { prefix: ";
  append_name_or_number(sink, d.prefix, hv::domain_prefix_text_name(static_cast<hv::DomainPrefix>(d.prefix)));
  sink += ", name: ";
  hv::append_quoted(sink, d.name);
  // In a format string `}}` stands for one closing brace, while the opening brace above is
  // appended as plain text and needs no doubling.
  fmt::format_to(std::back_inserter(sink), ", id: {} }}", d.id);
}

void append_message_debug(std::string& sink, const proto::Pod& p) {
  sink += "Pod { word: ";
  hv::append_quoted(sink, p.word);
  sink += ", prewired: ";
  append_name_or_number(sink, p.prewired, hv::prewired_text_name(static_cast<hv::Prewired>(p.prewired)));
  fmt::format_to(std::back_inserter(sink), ", seed: {} }}", p.seed);
}

void append_debug(std::string& sink, const std::optional<hv::Domain>& domain) {
  append_optional(sink, domain, [](std::string& s, const hv::Domain& d) { hv::debug_text(s, d); });
}

void append_debug(std::string& sink, const std::optional<hv::Pod>& pod) {
  append_optional(sink, pod, [](std::string& s, const hv::Pod& p) { hv::debug_text(s, p); });
}

void append_debug(std::string& sink, const std::optional<proto::Domain>& domain) {
  append_optional(sink, domain, [](std::string& s, const proto::Domain& d) { append_message_debug(s, d); });
}

void append_debug(std::string& sink, const std::optional<proto::Pod>& pod) {
  append_optional(sink, pod, [](std::string& s, const proto::Pod& p) { append_message_debug(s, p); });
}

// The width 16 covers the digits alone, as `0x` stands outside the field: 255 gives
// 0x00000000000000ff.
void append_hex64(std::string& sink, uint64_t v) { fmt::format_to(std::back_inserter(sink), "0x{:016x}", v); }

}  // namespace quorvane::memory
