#include "quorvane/memory/item_cells.h"

#include <utility>

#include "quorvane/memory/keys.h"

namespace quorvane::memory {
namespace {

// Where a short address lives, and whether its 10-byte cell is free.
struct Place {
  std::optional<ItemCell> cell;
  bool shared_free = false;
};

// The rule of item_cells.h for a short address, its cells read with `get`: its 10-byte cell
// first, then its full key. A template, so that a view's own get is called without a thunk.
template <typename Get>
Result<Place> locate_short(Get&& get, const ItemMemoryKey& address) {
  base::Bytes shared = address.to_vec();
  std::optional<base::Bytes> value = QV_TRY(get(shared));
  std::optional<ItemCell> unreadable;
  if (value) {
    Result<StoredAddress> owner = decode_stored_address(*value);
    if (!owner.ok()) {
      unreadable = ItemCell{shared, *value};
    } else if (owner->domain_id == address.domain_id && owner->pod_seed == address.pod_seed) {
      return Place{ItemCell{std::move(shared), std::move(*value)}, false};
    }
  }
  base::Bytes full = address.full_vec();
  if (std::optional<base::Bytes> own = QV_TRY(get(full))) return Place{ItemCell{std::move(full), std::move(*own)}, false};
  return Place{std::move(unreadable), !value.has_value()};
}

// Where the view's get finds the address: through its staged cells as they stand. Where a
// write or deletion finds it, and a read in a view that reads items with get.
Result<Place> locate_staged(const SubstrateView& view, const ItemMemoryKey& address) {
  return locate_short([&view](base::ByteView key) { return view.get(key); }, address);
}

// Where a read finds the address: in the view's own latest write or deletion of it, else in the
// store as the view reads it, both cells in one state.
Result<std::optional<ItemCell>> read_short(const SubstrateView& view, const ItemMemoryKey& address) {
  if (view.reads_items_with_get()) return std::move(QV_TRY(locate_staged(view, address)).cell);
  if (std::optional<StagedItem> staged = view.staged_item(address)) {
    if (!staged->value) return std::optional<ItemCell>();
    return std::optional<ItemCell>(ItemCell{address.full_vec(), base::Bytes(staged->value->begin(), staged->value->end())});
  }
  Place place;
  QV_TRY_VOID(view.read_at_once([&](ReadCell get) -> Status {
    place = QV_TRY(locate_short(get, address));
    return {};
  }));
  return std::move(place.cell);
}

// Tells the view that the sets and deletions staged while it lives are the item-cell rule's for
// one short address, not raw writes.
class StagingShortItem {
 public:
  StagingShortItem(MutableSubstrateView& view, const ItemMemoryKey& address) : view_(view) {
    view_.staging_short_item(&address);
  }
  ~StagingShortItem() { view_.staging_short_item(nullptr); }
  StagingShortItem(const StagingShortItem&) = delete;
  StagingShortItem& operator=(const StagingShortItem&) = delete;

 private:
  MutableSubstrateView& view_;
};

// Hands on every cell but the second cells, which `seconds` tells.
class PassingSecondCells final : public ScanSink {
 public:
  PassingSecondCells(ScanSink& inner, SecondCells& seconds) : inner_(inner), seconds_(seconds) {}
  bool wants_values() const override { return inner_.wants_values(); }
  Status visit(ScanEntry entry) override {
    if (seconds_.second(entry.key)) return {};
    return inner_.visit(std::move(entry));
  }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t expires_at) override {
    if (seconds_.second(key)) return {};
    return inner_.visit_parts(key, value, expires_at);
  }

 private:
  ScanSink& inner_;
  SecondCells& seconds_;
};

}  // namespace

Status SubstrateView::read_at_once(absl::FunctionRef<Status(ReadCell)> reads) const {
  return reads([this](base::ByteView key) { return get(key); });
}

Status SubstrateView::scan_items(const KeyMatcher& matcher, ScanSink& sink) const {
  const auto read_shared = [this](base::ByteView key) { return get(key); };
  SecondCells seconds(model(), read_shared);
  PassingSecondCells passing(sink, seconds);
  return scan_prefix(matcher, passing);
}

Result<std::optional<ItemCell>> find_item(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (address.is_short()) return read_short(view, address);
  base::Bytes key = address.to_vec();
  std::optional<base::Bytes> value = QV_TRY(view.get(key));
  if (!value) return std::optional<ItemCell>();
  return std::optional<ItemCell>(ItemCell{std::move(key), std::move(*value)});
}

bool item_exists(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (!address.is_short()) return view.key_exists(address.to_vec());
  if (view.reads_items_with_get()) {
    const Result<Place> place = locate_staged(view, address);
    return place.ok() && place->cell.has_value();
  }
  if (std::optional<StagedItem> staged = view.staged_item(address)) return staged->value.has_value();
  bool found = false;
  const Status read = view.read_at_once([&](ReadCell get) -> Status {
    found = QV_TRY(locate_short(get, address)).cell.has_value();
    return {};
  });
  return read.ok() && found;
}

Status stage_item(MutableSubstrateView& view, uint64_t domain_id, uint64_t pod_seed, base::ByteView value,
                  int64_t expires_at) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (!address.is_short()) return view.set(address.to_vec(), value, expires_at);
  const StagingShortItem rule(view, address);
  const Place place = QV_TRY(locate_staged(view, address));
  base::Bytes at;
  if (place.cell) {
    at = place.cell->key;
    QV_TRY_VOID(view.set(at, value, expires_at));
    if (at.size() == kItemKeyShortLength) QV_TRY_VOID(view.del(ExactKey(address.full_vec())));
  } else if (place.shared_free) {
    base::Bytes shared = address.to_vec();
    QV_TRY_VOID(view.set(shared, value, expires_at));
    // A cell staged now is live, so only a staged deletion hides it.
    if (view.key_exists(shared)) at = std::move(shared);
  }
  if (at.empty()) {
    at = address.full_vec();
    QV_TRY_VOID(view.set(at, value, expires_at));
  }
  view.note_short_item(domain_id, pod_seed, base::ByteView(at));
  return {};
}

Status delete_item(MutableSubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (!address.is_short()) return view.del(ExactKey(address.to_vec()));
  const StagingShortItem rule(view, address);
  const Place place = QV_TRY(locate_staged(view, address));
  if (!place.cell) {
    // Its 10-byte cell, as the view reads the address, may be one another writer put it in
    // since, under a twin's staged item: the deletion is the view's latest word on it all the same.
    if (view.stages_items_apart() && item_exists(view, domain_id, pod_seed))
      view.note_short_item(domain_id, pod_seed, std::nullopt);
    return {};
  }
  if (place.cell->key.size() == kItemKeyShortLength) QV_TRY_VOID(view.del(ExactKey(place.cell->key)));
  // Even when the address lives in its 10-byte cell: a full key never holds another address.
  QV_TRY_VOID(view.del(ExactKey(address.full_vec())));
  view.note_short_item(domain_id, pod_seed, std::nullopt);
  return {};
}

SecondCells::SecondCells(Model model, ReadCell read_shared)
    : letter_(model_letter(model).value_or(0)), read_shared_(read_shared) {}

bool SecondCells::second_full(base::ByteView key) {
  if (key[1] != ItemMemoryKey::kItemLetter || key[0] != letter_ || letter_ == 0) return false;
  const uint64_t ids = base::load_le64(key.data() + 2);
  if (shared_ids_ != ids) {
    shared_ids_ = ids;
    owner_.reset();
    Result<std::optional<base::Bytes>> value = read_shared_(key.first(kItemKeyShortLength));
    if (value.ok() && *value) {
      if (Result<StoredAddress> stored = decode_stored_address(**value); stored.ok())
        owner_.emplace(stored->domain_id, stored->pod_seed);
    }
  }
  return owner_ && *owner_ == ItemMemoryKey::address_of(key);
}

DomainItemKeys::DomainItemKeys(Model model, uint64_t domain_id)
    : domain_id_(domain_id), prefix_(ItemMemoryKey::prefix(model)) {
  prefix_.push_back(uint8_t(domain_id >> 56));
  prefix_.push_back(uint8_t(domain_id >> 48));
}

bool DomainItemKeys::matches(base::ByteView key) const {
  if (key.size() != kItemKeyShortLength && key.size() != kItemKeyLength) return false;
  if (!starts_with(key, prefix_) || ItemMemoryKey::domain_high_of(key) != uint32_t(domain_id_ >> 32)) return false;
  return !holds_whole_domain(key) || ItemMemoryKey::domain_low_of(key) == uint32_t(domain_id_);
}

bool DomainItemKeys::holds_whole_domain(base::ByteView key) { return key.size() == kItemKeyLength; }

}  // namespace quorvane::memory
