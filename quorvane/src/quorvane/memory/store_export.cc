#include "quorvane/memory/store_export.h"

#include <memory>
#include <utility>
#include <vector>

#include "quorvane/memory/key_matcher.h"

namespace quorvane::memory {

namespace {

class CellCollector final : public ScanSink {
 public:
  bool wants_values() const override { return true; }
  Status visit(ScanEntry e) override {
    cells.emplace_back(std::move(e.key), std::move(e.value));
    return {};
  }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t) override {
    cells.emplace_back(base::Bytes(key.begin(), key.end()), base::Bytes(value.begin(), value.end()));
    return {};
  }
  std::vector<std::pair<base::Bytes, base::Bytes>> cells;
};

}  // namespace

Result<uint64_t> export_cells(Substrate& source, Substrate& dest) {
  CellCollector collected;
  {
    std::unique_ptr<SubstrateView> view = QV_TRY(source.new_view(std::nullopt));
    QV_TRY_VOID(view->scan_prefix(KeyPrefix(base::Bytes{}), collected));
  }
  std::unique_ptr<MutableSubstrateView> view = QV_TRY(dest.new_mutable_view(std::nullopt));
  for (const auto& [key, value] : collected.cells) QV_TRY_VOID(view->set(key, value, 0));
  QV_TRY_VOID(view->commit());
  return uint64_t(collected.cells.size());
}

}  // namespace quorvane::memory
