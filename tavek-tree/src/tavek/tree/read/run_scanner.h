// RunScanner: the compaction's forward item stream over the tables first..last (both
// included) of one run, one TableScanner at a time: each table is read front to back past the
// block cache, and opened only once the one before it is used up.
//
// Holds the run by shared handle and the file system by reference (which must outlive it); one
// thread at a time.
#pragma once

#include <cstddef>
#include <optional>

#include "base/fs/file_system.h"
#include "tavek/tree/item_stream.h"
#include "tavek/tree/table/table_scanner.h"
#include "tavek/tree/version/run.h"

namespace tavek::tree::read {

class RunScanner {
 public:
  // Tables `first` (default 0) to `last` (default the run's last), and opens the first.
  // Error: TableScanner::create's for the first table.
  // Stops: "should exist" when `first` is not a table of the run.
  static TreeResult<RunScanner> create(base::fs::FileSystem& fs, version::Run run,
                                       std::optional<size_t> first = std::nullopt,
                                       std::optional<size_t> last = std::nullopt);

  RunScanner(RunScanner&&) noexcept = default;
  RunScanner& operator=(RunScanner&&) noexcept = default;

  // Error: the table scanners' (opening and block reads).
  // Stops: "should exist" when `last` lies beyond the run and the scan reaches it.
  ItemStep next();

 private:
  RunScanner(base::fs::FileSystem& fs, version::Run run, size_t current, size_t last)
      : fs_(&fs), run_(std::move(run)), current_(current), last_(last) {}
  // A scanner over table `current_`.
  TreeResult<table::TableScanner> open_current() const;

  base::fs::FileSystem* fs_;
  version::Run run_;
  size_t current_;
  size_t last_;
  std::optional<table::TableScanner> scanner_;
};

static_assert(ForwardItemStream<RunScanner>);

}  // namespace tavek::tree::read
