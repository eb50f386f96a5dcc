#include "quorvane/memory/store_export.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/keys.h"

namespace quorvane::memory {

namespace {

hv::HvError export_interrupted() { return hv::HvError(hv::StatusCode::Cancelled, "export interrupted"); }

// Collects the cells a scan visits, asking for an interrupt after each batch of them.
class CellCollector final : public ScanSink {
 public:
  bool wants_values() const override { return true; }
  Status visit(ScanEntry e) override {
    cells.emplace_back(std::move(e.key), std::move(e.value));
    return asked();
  }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t) override {
    cells.emplace_back(base::Bytes(key.begin(), key.end()), base::Bytes(value.begin(), value.end()));
    return asked();
  }
  std::vector<std::pair<base::Bytes, base::Bytes>> cells;

 private:
  Status asked() {
    if (asks_.count(1)) return export_interrupted();
    return {};
  }
  base::InterruptBatches asks_{kCellWritesPerInterruptPoll};
};

// The address whose item cell `key` is in a store of `model`, or nothing for a key that is no
// item key of that model or a 10-byte cell that holds no chunk of an address it could hold.
std::optional<std::pair<uint64_t, uint64_t>> item_address(Model model, base::ByteView key, base::ByteView value) {
  if (!ItemMemoryKey::is_item_key(model, key)) return std::nullopt;
  if (key.size() == kItemKeyLength) return ItemMemoryKey::address_of(key);
  Result<StoredAddress> stored = decode_stored_address(value);
  if (!stored.ok()) return std::nullopt;
  const ItemMemoryKey owner{model, stored->domain_id, stored->pod_seed};
  if (!owner.is_short() || base::as_chars(owner.to_vec()) != base::as_chars(key)) return std::nullopt;
  return std::pair{owner.domain_id, owner.pod_seed};
}

}  // namespace

Result<uint64_t> export_cells(Substrate& source, Substrate& dest) {
  CellCollector collected;
  {
    std::unique_ptr<SubstrateView> view = QV_TRY(source.new_view(std::nullopt));
    QV_TRY_VOID(view->scan_items(KeyPrefix(base::Bytes{}), collected));
  }
  std::unique_ptr<MutableSubstrateView> view = QV_TRY(dest.new_mutable_view(std::nullopt));
  const Model model = view->model();
  uint64_t written = 0;
  size_t staged = 0;
  for (const auto& [key, value] : collected.cells) {
    if (const auto address = item_address(model, key, value)) {
      QV_TRY_VOID(stage_item(*view, address->first, address->second, value));
    } else {
      // A 10-byte cell that names no address: never over another address's cell.
      if (ItemMemoryKey::is_item_key(model, key) && view->key_exists(key)) continue;
      QV_TRY_VOID(view->set(key, value, 0));
    }
    ++written;
    // A batch ends between two cells, so an item and what its rule staged go together.
    if (++staged == kCellWritesPerInterruptPoll) {
      staged = 0;
      QV_TRY_VOID(view->commit());
      if (base::interrupt_requested()) return export_interrupted();
    }
  }
  QV_TRY_VOID(view->commit());
  return written;
}

}  // namespace quorvane::memory
