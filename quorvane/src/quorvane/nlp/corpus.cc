/*
 * Builds a language's domains by joining its label with each entry of a name table. The table, the
 * Role enum and Corpus::operator[] share one index, so a role moved in only one of them would
 * silently read another role's domain.
 */
#include "quorvane/nlp/corpus.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quorvane::nlp {
namespace {

// A missing entry still compiles and leaves the last name empty.
constexpr std::array<std::string_view, kRoleCount> kRoleNames = {
    "feats", "edge",      "entity",    "token",       "out",        "begin",     "obs",        "in",          "in-mark",
    "up",    "pool",      "down",      "down-mark",   "down-coarse", "out-coarse", "up-coarse", "obs-coarse", "edge-coarse",
};

}  // namespace

std::string_view role_name(Role role) { return kRoleNames[static_cast<size_t>(role)]; }

Corpus build_role_domains(hv::Model model, hv::DomainPrefix prefix, Language language) {
  QV_CHECK(prefix != hv::DomainPrefix::UNKNOWN, "corpus: config carries no domain prefix");
  const std::string_view label = language_label(language);
  Corpus corpus;
  for (size_t i = 0; i < kRoleCount; ++i)
    corpus.domains[i] = hv::Domain::from_prefix_and_name(prefix, fmt::format("{}/{}", label, kRoleNames[i]));
  corpus.model = model;
  corpus.language = language;
  return corpus;
}

}  // namespace quorvane::nlp
