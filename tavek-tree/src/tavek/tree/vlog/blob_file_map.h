// BlobFileMap: the blob files of one version, keyed by blob file id. Iteration order carries
// no meaning.
#pragma once

#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "tavek/tree/id_hash.h"
#include "tavek/tree/vlog/blob_file.h"

namespace tavek::tree::vlog {

using BlobFileMap = absl::flat_hash_map<uint64_t, BlobFile, IdHash>;

}  // namespace tavek::tree::vlog
