#include "quorvane/hv/lazy_node.h"

#include "base/stop.h"

namespace quorvane::hv {

namespace {
thread_local int t_parts_scopes = 0;
thread_local int t_consuming_scopes = 0;
}  // namespace

LazyNode::PartsScope::PartsScope() { ++t_parts_scopes; }
LazyNode::PartsScope::~PartsScope() { --t_parts_scopes; }
LazyNode::ConsumingScope::ConsumingScope() { ++t_consuming_scopes; }
LazyNode::ConsumingScope::~ConsumingScope() { --t_consuming_scopes; }
bool LazyNode::PartsScope::active() { return t_parts_scopes > 0; }
bool LazyNode::ConsumingScope::active() { return t_consuming_scopes > 0; }

LazyNode::LazyNode(Private, Model model, Domain domain, Pod pod, Exponent exponent, Recipe recipe, Content cell,
                   bool consumed_part)
    : domain_(std::move(domain)),
      pod_(std::move(pod)),
      exponent_(exponent),
      model_(model),
      consumed_part_(consumed_part),
      cell_(std::move(cell)),
      recipe_(std::move(recipe)) {
  if (cell_) {
    known_hash_.store(cell_->stable_hash(), std::memory_order_release);
    published_.store(cell_.get());
  }
}

// No reader outlives the node: readers hold the value they read.
LazyNode::~LazyNode() = default;

NodeRef LazyNode::with_recipe(Model model, Domain domain, Pod pod, Exponent exponent, Recipe recipe) {
  QV_CHECK(static_cast<bool>(recipe), "recipe-less empty cell");
  return std::make_shared<const LazyNode>(Private{}, model, std::move(domain), std::move(pod), exponent,
                                          std::move(recipe), nullptr);
}

NodeRef LazyNode::from_core(SparseSegmented core) {
  Model model = core.model();
  Domain domain = core.domain();
  Pod pod = core.pod();
  Exponent exponent = core.exponent();
  return std::make_shared<const LazyNode>(Private{}, model, std::move(domain), std::move(pod), exponent, Recipe(),
                                          std::make_shared<const SparseSegmented>(std::move(core)));
}

NodeRef LazyNode::detached(const NodeRef& node) {
  if (!node->consumed_part_ || !node->recipe_) return node;
  Content cell;
  {
    std::lock_guard lock(node->mu_);
    cell = node->cell_;
  }
  auto copy = std::make_shared<const LazyNode>(Private{}, node->model_, node->domain_, node->pod_, node->exponent_,
                                               node->recipe_, std::move(cell), /*consumed_part=*/false);
  if (uint64_t h = node->known_hash()) copy->known_hash_.store(h, std::memory_order_release);
  return copy;
}

void LazyNode::publish() const { published_.store(cell_.get()); }

// A reader names the node in a slot (or counts itself) before it loads the pointer; a
// compaction unpublishes before it looks at the slots and the count (after the heavy barrier
// that pairs with the slot store). So a reader that loads a core was seen before that core was
// unpublished, and the compaction, seeing it, keeps the core aside; a reader seen later loads
// null or a newer core.
LazyNode::Reading LazyNode::read() const {
  if (ReadSlots::Slot* slot = ReadSlots::take(this)) {
    if (const SparseSegmented* core = published_.load()) return Reading(this, core, slot);
    end_read(slot);
    return Reading();
  }
  readers_.fetch_add(1);
  if (const SparseSegmented* core = published_.load()) return Reading(this, core, nullptr);
  end_read(nullptr);
  return Reading();
}

// The reader leaves first, then looks for cores kept aside; a compaction keeps them aside first,
// then looks for readers. One of the two sees the other.
void LazyNode::end_read(ReadSlots::Slot* slot) const {
  if (slot != nullptr) {
    ReadSlots::give_back(slot);
    ReadSlots::pair();
  } else {
    readers_.fetch_sub(1);
  }
  free_retired_after_read();
}

void LazyNode::free_retired_after_read() const {
  if (!retiring_.load()) return;
  std::vector<Content> freed;  // released after the lock
  std::lock_guard lock(mu_);
  free_retired_if_unread(freed);
}

// As two reads: both slots are stored before either pointer is loaded, and both are emptied
// before either node looks for cores kept aside.
void LazyNode::read_two(const LazyNode& x, const LazyNode& y, ReadingTwo& out) {
  ReadSlots::Slot* slot_x;
  ReadSlots::Slot* slot_y;
  if (!ReadSlots::take_two(&x, &y, slot_x, slot_y)) return;
  const SparseSegmented* core_x = x.published_.load();
  const SparseSegmented* core_y = y.published_.load();
  if (core_x == nullptr || core_y == nullptr) {
    end_read_two(x, y, slot_x, slot_y);
    return;
  }
  out.x_ = &x;
  out.y_ = &y;
  out.core_x_ = core_x;
  out.core_y_ = core_y;
  out.slot_x_ = slot_x;
  out.slot_y_ = slot_y;
}

void LazyNode::end_read_two(const LazyNode& x, const LazyNode& y, ReadSlots::Slot* slot_x, ReadSlots::Slot* slot_y) {
  ReadSlots::give_back_two(slot_x, slot_y);
  x.free_retired_after_read();
  y.free_retired_after_read();
}

void LazyNode::free_retired_if_unread(std::vector<Content>& freed) const {
  if (retired_.empty()) return;
  // Without the barrier no slot can be trusted to be empty: keep them for a later reader.
  if (!ReadSlots::heavy_barrier()) return;
  if (readers_.load() != 0 || ReadSlots::any_names(this)) return;  // a later reader frees them
  freed.swap(retired_);
  retiring_.store(false);
}

LazyNode::Content LazyNode::materialize() const {
  {
    std::lock_guard lock(mu_);
    if (cell_) return cell_;
  }
  if (consumed_part_ && ConsumingScope::active()) {
    if (!recipe_) base::stop("recipe-less empty cell");
    ConsumingScope consuming;
    auto core = std::make_shared<const SparseSegmented>(recipe_(*this));
    known_hash_.store(core->stable_hash(), std::memory_order_release);
    return core;
  }
  std::lock_guard lock(mu_);
  if (!cell_) {
    if (!recipe_) base::stop("recipe-less empty cell");
    // A stop inside the recipe unwinds through here: the lock is released by its guard and
    // neither the cell nor the known hash has been touched.
    ConsumingScope consuming;
    auto core = std::make_shared<const SparseSegmented>(recipe_(*this));
    known_hash_.store(core->stable_hash(), std::memory_order_release);
    cell_ = std::move(core);
    publish();
  }
  return cell_;
}

uint64_t LazyNode::stable_hash() const {
  uint64_t h = known_hash();
  if (h != 0) return h;
  return materialize()->stable_hash();
}

SparseSegmented LazyNode::core() const {
  SparseSegmented c = [&] {
    if (Reading r = read()) return *r;
    return *materialize();
  }();
  c.set_exponent(Exponent());
  return c;
}

// The core goes aside first and the readers are looked for after (see read): with none seen, no
// reader can hold it, and it is freed at once.
void LazyNode::compact() const {
  if (!recipe_) return;
  std::vector<Content> dropped;  // freed after the lock is released
  std::lock_guard lock(mu_);
  if (!cell_) return;
  published_.store(nullptr);
  retired_.push_back(std::move(cell_));
  retiring_.store(true);
  free_retired_if_unread(dropped);
}

Exponent LazyNode::exponent() const {
  uint64_t h = known_hash();
  if (h != 0 && h == identity_hash(model_)) return Exponent();
  return exponent_;
}

bool LazyNode::is_fixed_identity() const {
  if (recipe_) return false;
  std::lock_guard lock(mu_);
  return cell_ && cell_->is_identity();
}

bool LazyNode::is_cached() const {
  std::lock_guard lock(mu_);
  return cell_ != nullptr;
}

size_t LazyNode::kept_aside() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

bool known_hashes_prove(const LazyNode& a, const LazyNode& b) {
  uint64_t k = a.known_hash();
  return k != 0 && k == b.known_hash();
}

bool same_node_terms(const LazyNode& a, const LazyNode& b) {
  return a.model() == b.model() && a.exponent() == b.exponent() && a.domain().id == b.domain().id &&
         a.pod().seed == b.pod().seed;
}

NodeRef identity_node(const LazyNode& node) {
  return LazyNode::from_core(SparseSegmented::from_packed(node.model(), node.domain(), node.pod(), {}));
}

}  // namespace quorvane::hv
