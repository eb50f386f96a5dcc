// TableRegions: where a table file's sections lie, from its archive's table of contents.
#pragma once

#include <cstdint>
#include <optional>

#include "tavek/tree/error.h"
#include "tavek/tree/table/block_handle.h"
#include "vxa/toc.h"

namespace tavek::tree::table {

struct TableRegions {
  BlockHandle tli;
  BlockHandle meta;
  std::optional<BlockHandle> index;
  std::optional<BlockHandle> filter;
  std::optional<BlockHandle> filter_tli;
  std::optional<BlockHandle> linked_blob_files;

  // The regions of the sections named "tli", "meta", "index", "filter", "filter_tli" and
  // "linked_blob_files" in `toc`, each checked against the file's length `file_size`.
  // Error Unrecoverable after ERROR "TLI should exist" or "Metadata should exist" (target
  // tavek_tree::table::regions) for a missing required section, after ERROR "region should
  // not exceed 4 GiB" for a section of 2^32 bytes or more, and after ERROR "region {name}
  // lies beyond the end of the file" for one that ends past `file_size`.
  static TreeResult<TableRegions> from_toc(const vxa::ArchiveToc& toc, uint64_t file_size);
};

}  // namespace tavek::tree::table
