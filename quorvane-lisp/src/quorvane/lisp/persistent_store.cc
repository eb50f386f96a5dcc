/*
 * Connects to the store first and creates one second; either way the caller gets sole ownership
 * through the base type, without the Tavek types showing.
 */
#include "quorvane/lisp/persistent_store.h"

#include "quorvane/lisp/env.h"
#include "quorvane/memory/tavek/substrate.h"

namespace quorvane::lisp {

hv::Result<std::unique_ptr<memory::Substrate>> open_persistent_store(std::string_view path, hv::Model model) {
  auto connected = memory::tavek::connect_substrate(path, proto::SubstrateOpt{0, 0, 0});
  if (connected.ok()) return std::unique_ptr<memory::Substrate>(std::move(connected->store));
  if (connected.error().code != hv::StatusCode::NotFound) return std::move(connected).error();
  // Reached on NotFound alone; QV_TRY hands a failed creation to the caller as its error.
  std::unique_ptr<memory::tavek::TavekSubstrate> created =
      QV_TRY(memory::tavek::create_substrate_with_seeds(path, model, kStoreSeed1, kStoreSeed2, 0, 0, 0));
  return std::unique_ptr<memory::Substrate>(std::move(created));
}

}  // namespace quorvane::lisp
