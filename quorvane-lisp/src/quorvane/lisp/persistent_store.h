// The store of an environment opened on a folder: the one place where the Lisp opens the
// embedded (persistent) store. The environment needs of it only the memory's Substrate.
//
// Opening connects to the store in the folder and creates a new store (seeds kStoreSeed1 and
// kStoreSeed2, an empty name, no background compaction) only when the connection reports the
// missing bootstrap record (NotFound); every other failure is returned, so an existing store is
// never overwritten. The environment refuses a store of another model (LispEnv::make).
#pragma once

#include <memory>
#include <string_view>

#include "quorvane/hv/error.h"
#include "quorvane/hv/model.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::lisp {

// Errors: those of connect_substrate but NotFound, then those of create_substrate_with_seeds
// (quorvane/memory/tavek/substrate.h).
hv::Result<std::unique_ptr<memory::Substrate>> open_persistent_store(std::string_view path, hv::Model model);

}  // namespace quorvane::lisp
