// The languages the parser reports and the trainer's configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/hv/seed.h"

namespace quorvane::nlp {

// The values of the enum `quorvane.nlp.Language.E`.
enum class Language : int32_t {
  Unknown = 0,
  English = 1,
  Chinese = 2,
  French = 3,
  Spanish = 4,
  Japanese = 5,
};

// The language of a raw `lang` value: itself for 0 to 5, Unknown for every other value.
Language language_from_raw(int32_t raw);
// "Unknown", "English", "Chinese", "French", "Spanish", "Japanese".
std::string_view language_display_name(Language language);
// The enum's label ("en", "zh", "fr", "es", "ja"); empty for Unknown.
std::string_view language_label(Language language);

// The training configuration. No caller supplies one: `built_in` is made afresh for every
// trainer.
struct TrainConfig {
  // (language, learner-pool total) pairs; the first pair of a language decides its pool.
  std::vector<std::pair<Language, uint32_t>> langs;
  // The raw DomainPrefix of every corpus Domain (a value outside 0 to 5 counts as 0).
  int32_t domain_prefix = 0;

  // The pool total of the first pair whose language is `language` (a pair's value outside 0 to
  // 5 counts as Unknown); none when no pair names it.
  std::optional<uint32_t> pool_total(Language language) const;

  // English and Chinese, 65536 pool members each, under DomainPrefix NLP.
  static TrainConfig built_in();
};

}  // namespace quorvane::nlp
