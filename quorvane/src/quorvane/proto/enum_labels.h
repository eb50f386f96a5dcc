// The enum label table: the `(quorvane.api.label)` text of every labelled enum value of the
// schemas, as constant data built into the program.
//
// Some labels are glyphs that enter hashes and display texts (`DomainPrefix.E`, `Prewired.E`);
// others name things of the NLP trainer. Lookups are pure, allocate nothing and return views
// of static texts that live as long as the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quorvane::proto {

struct EnumLabel {
  int64_t value;
  std::string_view label;  // UTF-8
};

struct EnumLabelTable {
  std::string_view full_name;   // e.g. "quorvane.nlp.Case.E"
  std::string_view outer_name;  // wrapper message of a nested `E`, else the enum's last name
  std::span<const EnumLabel> entries;  // labelled values in declaration (ascending) order
};

// Every enum of the table (43), in a fixed order.
std::span<const EnumLabelTable> all_enum_label_tables();

// The table of an enum by its exact full name (byte for byte, case-sensitive); nothing when
// the name is not one of the table's.
const EnumLabelTable* find_enum_label_table(std::string_view enum_full_name);

// (outer name, label) of one value; nothing for an unknown enum or an unlabelled value.
std::optional<std::pair<std::string_view, std::string_view>> enum_label(std::string_view enum_full_name,
                                                                          int32_t value);
// Every labelled (value, label) of one enum, in table order; nothing for an unknown enum.
std::optional<std::span<const EnumLabel>> enum_labels(std::string_view enum_full_name);

// Full names of the enums whose labels are glyphs the algebra hashes.
inline constexpr std::string_view kPrewiredEnum = "quorvane.api.v1.Prewired.E";
inline constexpr std::string_view kDomainPrefixEnum = "quorvane.api.v1.DomainPrefix.E";
inline constexpr std::string_view kHintEnum = "quorvane.api.v1.HyperBinaryProto.Hint";

// Direct lookups in those three enums (same data as enum_label, without the name search).
std::optional<std::string_view> prewired_label(int32_t value);
std::optional<std::string_view> domain_prefix_label(int32_t value);
std::optional<std::string_view> hint_label(int32_t value);

}  // namespace quorvane::proto
