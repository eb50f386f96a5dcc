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

// The rule of item_cells.h for a short address: its 10-byte cell first, then its full key.
// The reads are not one snapshot: a commit between them can move the address from its full key
// into its 10-byte cell, so for a read (`settle`) an address found in neither has its 10-byte cell
// read again, and is looked for anew when that cell changed meanwhile. A write needs no second
// look: a commit that others overlapped places its items anew against what is committed.
Result<Place> locate_short(const SubstrateView& view, const ItemMemoryKey& address, bool settle) {
  constexpr int kAttempts = 4;  // each one after a commit that moved a twin under the read
  base::Bytes shared = address.to_vec();
  std::optional<base::Bytes> value = QV_TRY(view.get(shared));
  for (int attempt = 1;; ++attempt) {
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
    if (std::optional<base::Bytes> own = QV_TRY(view.get(full)))
      return Place{ItemCell{std::move(full), std::move(*own)}, false};
    if (!settle || attempt == kAttempts) return Place{std::move(unreadable), !value.has_value()};
    std::optional<base::Bytes> again = QV_TRY(view.get(shared));
    if (again == value) return Place{std::move(unreadable), !value.has_value()};
    value = std::move(again);
  }
}

}  // namespace

Result<std::optional<ItemCell>> find_item(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (address.is_short()) return std::move(QV_TRY(locate_short(view, address, /*settle=*/true)).cell);
  base::Bytes key = address.to_vec();
  std::optional<base::Bytes> value = QV_TRY(view.get(key));
  if (!value) return std::optional<ItemCell>();
  return std::optional<ItemCell>(ItemCell{std::move(key), std::move(*value)});
}

bool item_exists(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (!address.is_short()) return view.key_exists(address.to_vec());
  Result<Place> place = locate_short(view, address, /*settle=*/true);
  return place.ok() && place->cell.has_value();
}

Status stage_item(MutableSubstrateView& view, uint64_t domain_id, uint64_t pod_seed, base::ByteView value,
                  int64_t expires_at) {
  const ItemMemoryKey address{view.model(), domain_id, pod_seed};
  if (!address.is_short()) return view.set(address.to_vec(), value, expires_at);
  const Place place = QV_TRY(locate_short(view, address, /*settle=*/false));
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
  const Place place = QV_TRY(locate_short(view, address, /*settle=*/false));
  if (!place.cell) return {};
  if (place.cell->key.size() == kItemKeyShortLength) QV_TRY_VOID(view.del(ExactKey(place.cell->key)));
  // Even when the address lives in its 10-byte cell: a full key never holds another address.
  QV_TRY_VOID(view.del(ExactKey(address.full_vec())));
  view.note_short_item(domain_id, pod_seed, std::nullopt);
  return {};
}

bool OwnItemCells::shadowed(base::ByteView key, base::ByteView value) {
  if (!ItemMemoryKey::is_item_key(view_.model(), key)) return false;
  const base::ByteView shared = key.subspan(0, kItemKeyShortLength);
  if (key.size() == kItemKeyShortLength) {
    shared_.assign(shared.begin(), shared.end());
    shared_value_.assign(value.begin(), value.end());
    owner_read_ = false;
    return false;
  }
  if (base::as_chars(shared) != base::as_chars(shared_)) return false;  // an 18-byte key here
  const auto [domain_id, pod_seed] = ItemMemoryKey::address_of(key);
  if (!ItemMemoryKey{view_.model(), domain_id, pod_seed}.is_short()) return false;
  if (!owner_read_) {
    owner_read_ = true;
    owner_.reset();
    if (Result<StoredAddress> stored = decode_stored_address(shared_value_); stored.ok())
      owner_.emplace(stored->domain_id, stored->pod_seed);
  }
  return owner_ && owner_->first == domain_id && owner_->second == pod_seed;
}

Status OwnItemCells::visit(ScanEntry entry) {
  if (shadowed(entry.key, entry.value)) return {};
  if (!inner_.wants_values()) entry.value.clear();
  return inner_.visit(std::move(entry));
}

Status OwnItemCells::visit_parts(base::ByteView key, base::ByteView value, int64_t expires_at) {
  if (shadowed(key, value)) return {};
  return inner_.visit_parts(key, inner_.wants_values() ? value : base::ByteView(), expires_at);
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
