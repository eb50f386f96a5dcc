/*
 * Turns raw language numbers into Language values and those into names and labels, and finds a
 * language's pool size in the trainer's configuration.
 */
#include "quorvane/nlp/decoder_config.h"

#include "quorvane/proto/enum_labels.h"

namespace quorvane::nlp {

Language language_from_raw(int32_t raw) {
  // The range is tested before the cast, so 5 gives Japanese and 6 or -1 gives Unknown; a new
  // enumerator needs this bound raised.
  return raw >= 0 && raw <= 5 ? static_cast<Language>(raw) : Language::Unknown;
}

std::string_view language_display_name(Language language) {
  switch (language) {
    case Language::English:
      return "English";
    case Language::Chinese:
      return "Chinese";
    case Language::French:
      return "French";
    case Language::Spanish:
      return "Spanish";
    case Language::Japanese:
      return "Japanese";
    case Language::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view language_label(Language language) {
  auto label = proto::enum_label("quorvane.nlp.Language.E", static_cast<int32_t>(language));
  return label ? label->second : std::string_view();
}

std::optional<uint32_t> TrainConfig::pool_total(Language language) const {
  // The first match returns, so a later pair for the same language has no effect.
  for (const auto& [configured, total] : langs)
    if (language_from_raw(static_cast<int32_t>(configured)) == language) return total;
  return std::nullopt;
}

TrainConfig TrainConfig::built_in() {
  return TrainConfig{
      .langs = {{Language::English, 65536}, {Language::Chinese, 65536}},
      .domain_prefix = hv::domain_prefix_code(hv::DomainPrefix::NLP),
  };
}

}  // namespace quorvane::nlp
