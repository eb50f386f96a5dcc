/*
 * Screens table options: an oversized data block stops, while a wrong index restart interval comes
 * back as an error.
 */
#include "tavek/tree/table/write_options.h"

#include "base/stop.h"

namespace tavek::tree::table {

TreeResult<void> check_write_options(const TableWriteOptions& options) {
  // The bound is inclusive: 4,194,304 passes and 4,194,305 stops.
  QV_CHECK(options.data_block_size <= TableWriteOptions::kMaxDataBlockSize, "data block size must be <= 4 MiB");
  if (options.index_restart_interval != 1)
    return base::err(LsmTreeError(
        base::fs::IoError::invalid_input("create table writer", "", "index block restart interval must be 1")));
  return {};
}

}  // namespace tavek::tree::table
