/*
 * Turns names, glyphs and enum codes into the 64-bit numbers that identify vectors. The from_i32
 * functions decide which codes are declared, and the text-name lookups rely on them before
 * indexing their tables. Glyphs come from the shared label table instead, and the Domain and Pod
 * factories hash them or plain text into ids. Nothing here keeps state, so calls may come in any
 * order.
 */
#include "quorvane/hv/seed.h"

#include <array>

#include "base/hash.h"
#include "base/stop.h"
#include "quorvane/proto/enum_labels.h"

namespace quorvane::hv {

namespace {

constexpr std::array<std::string_view, 6> kDomainPrefixNames = {"Unknown", "Internal", "User",
                                                                "Nlp",     "Lisp",     "Stage"};

// Indexed by enum code: the four empty entries hold places 12 to 15, which keeps SetMarker at 16.
// prewired_from_i32 refuses those codes, so the gaps are not handed out as names.
constexpr std::array<std::string_view, 18> kPrewiredNames = {
    "Unknown", "Nil",    "False", "True", "Begin", "End", "Left", "Right",     "Up",
    "Down",    "Middle", "Step",  "",     "",      "",    "",     "SetMarker", "SequenceMarker"};

}  // namespace

std::optional<DomainPrefix> domain_prefix_from_i32(int32_t code) {
  if (code < 0 || code > 5) return std::nullopt;
  return static_cast<DomainPrefix>(code);
}

std::optional<Prewired> prewired_from_i32(int32_t code) {
  if (code < 0 || code > 17 || (code >= 12 && code <= 15)) return std::nullopt;
  return static_cast<Prewired>(code);
}

std::optional<std::string_view> domain_prefix_glyph(DomainPrefix p) {
  return proto::domain_prefix_label(domain_prefix_code(p));
}

std::optional<std::string_view> prewired_glyph(Prewired p) { return proto::prewired_label(prewired_code(p)); }

std::optional<std::string_view> domain_prefix_text_name(DomainPrefix p) {
  // Must come before the indexing: the enum can hold any 32-bit value, and -1 cast to size_t would
  // read far outside the table.
  if (!domain_prefix_from_i32(domain_prefix_code(p))) return std::nullopt;
  return kDomainPrefixNames[size_t(domain_prefix_code(p))];
}

std::optional<std::string_view> prewired_text_name(Prewired p) {
  if (!prewired_from_i32(prewired_code(p))) return std::nullopt;
  return kPrewiredNames[size_t(prewired_code(p))];
}

uint64_t hash_name(std::string_view text) { return text.empty() ? 0 : base::xxh64(text); }

Domain Domain::from_name(std::string_view name) {
  return Domain{hash_name(name), DomainPrefix::UNKNOWN, std::string(name)};
}

Domain Domain::from_prefix_and_name(DomainPrefix prefix, std::string_view name) {
  // Prefix 0 has no glyph, so without this branch it would stop below.
  if (prefix == DomainPrefix::UNKNOWN) return from_name(name);
  auto glyph = domain_prefix_glyph(prefix);
  if (!glyph) base::stopf("no glyph for domain prefix {}", domain_prefix_code(prefix));
  // The glyph and the name are hashed as one run of bytes, nothing between them.
  std::string joined;
  joined.reserve(glyph->size() + name.size());
  joined.append(*glyph).append(name);
  // The stored name lacks the glyph, so hashing it again does not reproduce this id.
  return Domain{base::xxh64(joined), prefix, std::string(name)};
}

Domain Domain::from_id(uint64_t id) { return Domain{id, DomainPrefix::UNKNOWN, {}}; }

Pod Pod::from_word(std::string_view word) { return Pod{hash_name(word), Prewired::UNKNOWN, std::string(word)}; }

Pod Pod::from_prewired(Prewired value) {
  if (value == Prewired::UNKNOWN) return Pod{};
  auto glyph = prewired_glyph(value);
  if (!glyph) base::stop("cannot hash unknown prewired");
  return Pod{base::xxh64(*glyph), value, {}};
}

Pod Pod::from_seed(uint64_t seed) { return Pod{seed, Prewired::UNKNOWN, {}}; }

}  // namespace quorvane::hv
