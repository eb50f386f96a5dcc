// Seeds: the 128-bit identity of every named hypervector.
//
// A `Domain` (namespace, high 64 bits) and a `Pod` (slot, low 64 bits) form a `Seed128`.
// Their numbers are derived from text by XXH64 (seed 0) over the exact UTF-8 bytes, so equal
// names give equal seeds in every process. Only the numbers (`Domain::id`, `Pod::seed`) decide
// a vector's content and a stored item's key; the text fields are kept for display and for
// the message form. Text is taken as given: no trimming, case folding or normalisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::hv {

// Namespace glyph prefixes (Protocol Buffers enum `DomainPrefix.E`). A field may hold any
// 32-bit value (messages keep unknown numbers); only 0..5 are declared.
enum class DomainPrefix : int32_t {
  UNKNOWN = 0,
  INTERNAL = 1,  // ⚙️
  USER = 2,      // 🎭
  NLP = 3,       // 💬
  LISP = 4,      // λ
  STAGE = 5,     // 🎬
};

// Fixed pods with reserved meanings (Protocol Buffers enum `Prewired.E`). Values 12 to 15 do
// not exist; a field may still hold any 32-bit value decoded from a message.
enum class Prewired : int32_t {
  UNKNOWN = 0,
  NIL = 1,              // ∅
  FALSE = 2,            // ❎
  TRUE = 3,             // ✅
  BEGIN = 4,            // 🚀
  END = 5,              // 🏁
  LEFT = 6,             // ⬅️
  RIGHT = 7,            // ➡️
  UP = 8,               // ⬆️
  DOWN = 9,             // ⬇️
  MIDDLE = 10,          // ⏺️
  STEP = 11,            // 𓊍
  SET_MARKER = 16,      // 🫧
  SEQUENCE_MARKER = 17, // 📿
};

inline int32_t domain_prefix_code(DomainPrefix p) { return static_cast<int32_t>(p); }
inline int32_t prewired_code(Prewired p) { return static_cast<int32_t>(p); }

// The declared values only: 0..5, respectively 0..11, 16 and 17. Nothing for anything else.
std::optional<DomainPrefix> domain_prefix_from_i32(int32_t code);
std::optional<Prewired> prewired_from_i32(int32_t code);

// The glyph of a value: its label in the enum label table, as exact UTF-8 bytes (variation
// selectors included). Nothing for 0 and for undeclared values. The view is static.
std::optional<std::string_view> domain_prefix_glyph(DomainPrefix p);
std::optional<std::string_view> prewired_glyph(Prewired p);

// Text names of the values ("Lisp", "SetMarker", ...); nothing for undeclared values.
std::optional<std::string_view> domain_prefix_text_name(DomainPrefix p);
std::optional<std::string_view> prewired_text_name(Prewired p);

// XXH64 (seed 0) of the text's bytes, or 0 for the empty text (no hashing then).
uint64_t hash_name(std::string_view text);

// The namespace half of a seed. Copyable value type.
struct Domain {
  uint64_t id = 0;
  DomainPrefix prefix = DomainPrefix::UNKNOWN;
  std::string name;  // without any prefix glyph; empty for a domain made from a raw id

  // name kept, id = hash_name(name), prefix 0.
  static Domain from_name(std::string_view name);
  // Prefix 0: exactly from_name. Otherwise id = XXH64(glyph followed directly by name), or of
  // the glyph alone for an empty name; the bare name and the prefix are stored.
  // REQUIRES: prefix is 0..5; Stops: "no glyph for domain prefix <p>" for another.
  static Domain from_prefix_and_name(DomainPrefix prefix, std::string_view name);
  // Empty name, the given id, prefix 0.
  static Domain from_id(uint64_t id);

  // True exactly when the id is 0 (the default domain's id).
  bool is_default() const { return id == 0; }

  friend bool operator==(const Domain&, const Domain&) = default;
};

// The slot half of a seed. Copyable value type.
struct Pod {
  uint64_t seed = 0;
  Prewired prewired = Prewired::UNKNOWN;
  std::string word;  // empty for a pod made from a raw seed or a prewired value

  // word kept, seed = hash_name(word), prewired 0.
  static Pod from_word(std::string_view word);
  // 0 gives the default pod; any other value: empty word, seed = XXH64(glyph), prewired = value.
  // Stops: "cannot hash unknown prewired" for a value without a glyph.
  static Pod from_prewired(Prewired value);
  // Empty word, the given seed, prewired 0.
  static Pod from_seed(uint64_t seed);

  // True exactly when the seed is 0.
  bool is_default() const { return seed == 0; }

  friend bool operator==(const Pod&, const Pod&) = default;
};

// A domain followed by a pod: high 64 bits = domain id, low 64 bits = pod seed.
struct Seed128 {
  Domain domain;
  Pod pod;

  Seed128() = default;
  Seed128(Domain d, Pod p) : domain(std::move(d)), pod(std::move(p)) {}

  // The zero seed: Domain::from_id(0) and Pod::from_seed(0).
  static Seed128 zero() { return {}; }
  // Domain::from_id(high) and Pod::from_seed(low): the seed of two raw words.
  static Seed128 from_raw(uint64_t high, uint64_t low) { return {Domain::from_id(high), Pod::from_seed(low)}; }

  uint64_t high() const { return domain.id; }
  uint64_t low() const { return pod.seed; }

  friend bool operator==(const Seed128&, const Seed128&) = default;
};

}  // namespace quorvane::hv
