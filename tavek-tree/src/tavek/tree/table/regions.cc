/*
 * Turns an archive's table of contents into block handles, refusing sections that are too long for
 * a handle or run past the file. from_toc sends each name through region and treats absence as an
 * error for the two required sections alone; the others stay empty.
 */
#include "tavek/tree/table/regions.h"

#include "base/log.h"
#include "tavek/tree/table/meta_names.h"

namespace tavek::tree::table {

namespace {

constexpr const char* kRegionsTarget = "tavek_tree::table::regions";

TreeResult<std::optional<BlockHandle>> region(const vxa::ArchiveToc& toc, std::string_view name, uint64_t file_size) {
  const vxa::TocEntry* e = toc.section(name);
  // Absence is not an error at this point; the caller decides whether the section is required.
  if (!e) return std::optional<BlockHandle>();
  if (e->len > UINT32_MAX) {
    QV_ERROR(kRegionsTarget, "region should not exceed 4 GiB");
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  // Subtracts instead of testing pos + len, which could wrap around. In a file of 1000 bytes, a
  // section at 900 may be 100 bytes long but not 101.
  if (e->pos > file_size || e->len > file_size - e->pos) {
    QV_ERROR(kRegionsTarget, "region {} lies beyond the end of the file", name);
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  return std::optional<BlockHandle>(BlockHandle{BlockOffset{e->pos}, uint32_t(e->len)});
}

}  // namespace

TreeResult<TableRegions> TableRegions::from_toc(const vxa::ArchiveToc& toc, uint64_t file_size) {
  auto tli = QV_TRY(region(toc, section::kTopLevelIndex, file_size));
  if (!tli) {
    QV_ERROR(kRegionsTarget, "TLI should exist");
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  auto meta = QV_TRY(region(toc, section::kMeta, file_size));
  if (!meta) {
    QV_ERROR(kRegionsTarget, "Metadata should exist");
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  TableRegions r{*tli, *meta, {}, {}, {}, {}};
  r.index = QV_TRY(region(toc, section::kIndex, file_size));
  r.filter = QV_TRY(region(toc, section::kFilter, file_size));
  r.filter_tli = QV_TRY(region(toc, section::kFilterTopLevelIndex, file_size));
  r.linked_blob_files = QV_TRY(region(toc, section::kLinkedBlobFiles, file_size));
  return r;
}

}  // namespace tavek::tree::table
