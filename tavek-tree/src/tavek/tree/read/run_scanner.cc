/*
 * Chains the scanners of consecutive tables into one forward stream, moving to the next table when
 * the current scanner reports its end.
 */
#include "tavek/tree/read/run_scanner.h"

#include "base/stop.h"

namespace tavek::tree::read {

TreeResult<RunScanner> RunScanner::create(base::fs::FileSystem& fs, version::Run run, std::optional<size_t> first,
                                          std::optional<size_t> last) {
  const size_t current = first.value_or(0);
  QV_CHECK(current < run.size(), "should exist");
  // The check above rules out an empty run, so size() - 1 cannot wrap.
  const size_t end = last.value_or(run.size() - 1);
  RunScanner scanner(fs, std::move(run), current, end);
  scanner.scanner_.emplace(QV_TRY(scanner.open_current()));
  return scanner;
}

TreeResult<table::TableScanner> RunScanner::open_current() const {
  QV_CHECK(current_ < run_.size(), "should exist");
  return table::TableScanner::of(*fs_, run_[current_]);
}

ItemStep RunScanner::next() {
  for (;;) {
    if (scanner_) {
      ItemStep step = scanner_->next();
      if (!step.ok() || *step) return step;
      scanner_.reset();
      ++current_;
    }
    if (current_ > last_) return std::optional<InternalValue>();
    // If opening fails, current_ is unchanged and scanner_ stays empty, so another call tries the
    // same table again.
    scanner_.emplace(QV_TRY(open_current()));
  }
}

}  // namespace tavek::tree::read
