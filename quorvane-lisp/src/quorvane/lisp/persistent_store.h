// The store of an environment opened on a folder: the one place where the Lisp opens the
// embedded (persistent) store. The environment needs of it only the memory's Substrate.
//
// The embedded store is not part of the build yet; until it is, every path is refused.
// When it is, opening connects to the store in the folder and creates a new store (seeds
// 0xCAFE and 0xBEEF, no background compaction) only when the connection reports the missing
// bootstrap record (NotFound); every other failure is returned, so an existing store is never
// overwritten.
#pragma once

#include <memory>
#include <string_view>

#include "quorvane/hv/error.h"
#include "quorvane/hv/model.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::lisp {

// Error Unimplemented: "persistent environments are not available yet".
hv::Result<std::unique_ptr<memory::Substrate>> open_persistent_store(std::string_view path, hv::Model model);

}  // namespace quorvane::lisp
