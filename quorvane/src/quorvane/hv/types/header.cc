/*
 * Translates a hypervector's model, seed halves and exponent to and from message fields. When
 * writing, the overloads for a core and a node both pass their parts to the header_to_proto that
 * takes them separately, and it gives each seed half and the exponent to its own writer. When
 * reading, an absent message becomes a blank half or 1/1, and a present one is decoded by field
 * precedence. Only the exponent reader can return an error.
 */
#include "quorvane/hv/types/header.h"

#include <bit>

#include <fmt/format.h>

namespace quorvane::hv::types {

std::optional<proto::Domain> domain_to_proto(const Domain& domain) {
  if (domain.id == 0) return std::nullopt;
  proto::Domain m;
  if (domain.prefix != DomainPrefix::UNKNOWN) {
    m.prefix = domain_prefix_code(domain.prefix);
    m.name = domain.name;
  } else if (!domain.name.empty()) {
    m.name = domain.name;
  } else {
    m.id = domain.id;
  }
  return m;
}

std::optional<proto::Pod> pod_to_proto(const Pod& pod) {
  if (pod.seed == 0) return std::nullopt;
  proto::Pod m;
  // One field at most is written, so the reader's different precedence, prewired before word,
  // cannot change the result.
  if (!pod.word.empty())
    m.word = pod.word;
  else if (pod.prewired != Prewired::UNKNOWN)
    m.prewired = prewired_code(pod.prewired);
  else
    m.seed = pod.seed;
  return m;
}

std::optional<proto::Exponent> exponent_to_proto(const Exponent& exponent) {
  if (exponent.is_one()) return std::nullopt;
  proto::Exponent m;
  m.numerator = exponent.numerator;
  int32_t d = exponent.denominator;
  // Testing for 2 or more first keeps negatives from the unsigned cast, where -2^31 would pass as
  // a power of two. A denominator of 8 is stored as denominator_ls 3, while 6 is stored unchanged.
  if (d >= 2 && std::has_single_bit(uint32_t(d)))
    m.denominator_ls = std::countr_zero(uint32_t(d));
  else if (d != 1)
    m.denominator = d;
  return m;
}

proto::HyperBinaryProto header_to_proto(Model model, const Domain& domain, const Pod& pod, const Exponent& exponent,
                                        proto::Hint hint) {
  proto::HyperBinaryProto m;
  m.hint = proto::hint_code(hint);
  m.model = model_code(model);
  m.domain = domain_to_proto(domain);
  m.pod = pod_to_proto(pod);
  m.exponent = exponent_to_proto(exponent);
  return m;
}

proto::HyperBinaryProto header_to_proto(const SparseSegmented& header, proto::Hint hint) {
  return header_to_proto(header.model(), header.domain(), header.pod(), header.exponent(), hint);
}

proto::HyperBinaryProto header_to_proto(const LazyNode& node, proto::Hint hint) {
  return header_to_proto(node.model(), node.domain(), node.pod(), node.stored_exponent(), hint);
}

Domain domain_from_proto(const proto::Domain& m) {
  // The range test guards the enum cast. A prefix such as 9 falls to the next line, which drops
  // its name and id too.
  if (m.prefix >= 1 && m.prefix <= 5) return Domain::from_prefix_and_name(DomainPrefix(m.prefix), m.name);
  if (m.prefix != 0) return Domain();
  if (!m.name.empty()) return Domain::from_name(m.name);
  if (m.id != 0) return Domain::from_id(m.id);
  return Domain();
}

Domain domain_from_proto(const std::optional<proto::Domain>& message) {
  return message ? domain_from_proto(*message) : Domain();
}

Pod pod_from_proto(const proto::Pod& m) {
  if (m.prewired == 0) return m.word.empty() ? Pod::from_seed(m.seed) : Pod::from_word(m.word);
  // Only declared values have a glyph to hash; anything else would stop Pod::from_prewired.
  if (std::optional<Prewired> p = prewired_from_i32(m.prewired)) return Pod::from_prewired(*p);
  return Pod();
}

Pod pod_from_proto(const std::optional<proto::Pod>& message) { return message ? pod_from_proto(*message) : Pod(); }

Seed128 seed_from_proto(const std::optional<proto::Domain>& domain, const std::optional<proto::Pod>& pod) {
  return Seed128(domain_from_proto(domain), pod_from_proto(pod));
}

Result<Exponent> exponent_from_proto(const std::optional<proto::Exponent>& message) {
  if (!message) return Exponent();
  const proto::Exponent& m = *message;
  int64_t numerator = m.numerator == 0 ? 1 : m.numerator;
  int64_t denominator = 1;
  // Beyond 2^62 no 32-bit numerator can bring the denominator back into range.
  bool representable = m.denominator_ls <= 62;
  // A positive denominator_ls wins over denominator: numerator 6 with denominator_ls 2 gives 6/4,
  // reduced to 3/2. Past 62 the shift is skipped, and the 1 put in its place is never used.
  if (m.denominator_ls > 0)
    denominator = representable ? int64_t(1) << m.denominator_ls : 1;
  else if (m.denominator != 0)
    denominator = m.denominator;
  if (representable) {
    // Exact arithmetic: sign moved to the numerator, lowest terms, refused beyond 32 bits.
    Result<Exponent> e = Exponent::checked(numerator, denominator);
    if (e.ok()) return e;
  }
  // Both an oversized denominator_ls and a refusal by Exponent::checked end here, reporting the
  // raw message fields.
  return HvError::failed_precondition(fmt::format("exponent out of range: numerator {}, denominator_ls {}, denominator {}",
                                                  m.numerator, m.denominator_ls, m.denominator));
}

}  // namespace quorvane::hv::types
