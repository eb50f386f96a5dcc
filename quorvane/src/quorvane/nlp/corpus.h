// The role domains of one language: every chunk the trainer writes for a language lives in one
// of them, named "<label>/<role>" (en/feats, zh/edge, ...).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quorvane/hv/model.h"
#include "quorvane/hv/seed.h"
#include "quorvane/nlp/decoder_config.h"

namespace quorvane::nlp {

// The roles, in the order their domains are built.
enum class Role : size_t {
  Feats,
  Edge,
  Entity,
  Token,
  Out,
  Begin,
  Obs,
  In,
  InMark,
  Up,
  Pool,
  Down,
  DownMark,
  DownCoarse,
  OutCoarse,
  UpCoarse,
  ObsCoarse,
  EdgeCoarse,
};
inline constexpr size_t kRoleCount = 18;

// "feats", "edge", ..., "in-mark", ..., "edge-coarse".
std::string_view role_name(Role role);

struct Corpus {
  std::array<hv::Domain, kRoleCount> domains;
  hv::Model model = hv::Model::MODEL_UNKNOWN;
  Language language = Language::Unknown;

  const hv::Domain& operator[](Role role) const { return domains[static_cast<size_t>(role)]; }
};

// The 18 domains Domain::from_prefix_and_name(prefix, "<label>/<role>") in role order, the label
// empty for a language without one.
// Stops: "corpus: config carries no domain prefix" for prefix 0.
Corpus build_role_domains(hv::Model model, hv::DomainPrefix prefix, Language language);

}  // namespace quorvane::nlp
