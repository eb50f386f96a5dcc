/*
 * Implements the basic selectors and the sink that joins a storage scan to a chunk sink. Literal
 * and WithSparkle make their picks without reading items, ByItemKey reads stored cells, and Range,
 * OnlyDomain and Joiner run inner selectors over the same view. In a scan, StoredChunkSink checks
 * for an interrupt, decodes the cell and calls the caller's sink with an extra. Sink errors travel
 * back unchanged through these layers, so an Aborted reaches the driver that knows it as a clean
 * stop.
 */
#include "quorvane/memory/selector_impls.h"

#include <limits>

#include <fmt/format.h>

#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/operations.h"

namespace quorvane::memory {

namespace {

// Hands on the items of one domain that a DomainItemKeys walk visits: the key of an 18-byte
// cell names the domain in full, the chunk of a 10-byte cell tells its domain, decoded once for
// both. A 10-byte cell that does not decode is reported, unless the address it names is of
// another domain (the chunk's code alone failed to build).
class DomainItemsSink final : public ScanSink {
 public:
  DomainItemsSink(StoredChunkSink& items, uint64_t domain_id) : items_(items), domain_id_(domain_id) {}
  bool wants_values() const override { return true; }
  Status visit(ScanEntry entry) override { return visit_parts(entry.key, entry.value, entry.expires_at); }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t expires_at) override {
    // The key has already settled the domain, so the raw value goes on and is decoded there, once.
    if (DomainItemKeys::holds_whole_domain(key)) return items_.visit_parts(key, value, expires_at);
    Result<Chunk> chunk = decode_stored_chunk(value);
    if (chunk.ok()) {
      if (chunk->code.domain().id != domain_id_) return check_interrupt();  // many may be passed over
      return items_.deliver(*chunk);
    }
    // The failed decode never reached items_, so the interrupt check it would have made is done
    // here.
    QV_TRY_VOID(check_interrupt());
    // The chunk did not decode, but its address may still be readable. If that names another
    // domain, the cell is skipped, so a bad cell elsewhere cannot end this walk. If the address is
    // unreadable too, the cell might belong to this domain and the decode error is returned.
    Result<StoredAddress> owner = decode_stored_address(value);
    if (owner.ok() && owner->domain_id != domain_id_) return {};
    return base::err(std::move(chunk).error());
  }

 private:
  StoredChunkSink& items_;
  uint64_t domain_id_;
};

}  // namespace

Status StoredChunkSink::visit_parts(base::ByteView, base::ByteView value, int64_t) {
  QV_TRY_VOID(check_interrupt());
  return hand_on(QV_TRY(decode_stored_chunk(value)));
}

// Entry for a chunk that is already decoded; it keeps the same interrupt check as the scan path,
// so both can be stopped between picks.
Status StoredChunkSink::deliver(const Chunk& chunk) {
  QV_TRY_VOID(check_interrupt());
  return hand_on(chunk);
}

Status StoredChunkSink::hand_on(const Chunk& chunk) {
  Status s = sink_(chunk, extra_);
  // The step comes after the call, so the first pick gets the starting idx. Adding in unsigned
  // arithmetic avoids signed overflow: 2147483647 is followed by -2147483648.
  if (count_idx_) extra_.idx = int32_t(uint32_t(extra_.idx) + 1);  // a 32-bit counter that wraps
  return s;
}

Result<std::vector<SelectorMessage>> to_proto_all(const std::vector<SelectorPtr>& selectors) {
  std::vector<SelectorMessage> out;
  out.reserve(selectors.size());
  for (const SelectorPtr& s : selectors) out.push_back(QV_TRY(s->to_proto()));
  return out;
}

// ---- Literal ----

std::unique_ptr<Literal> Literal::with_code(hv::HyperBinaryKind code) {
  std::vector<Chunk> chunks;
  chunks.emplace_back(std::move(code));
  return std::make_unique<Literal>(std::move(chunks));
}

std::unique_ptr<Literal> Literal::from_chunk(Chunk chunk) {
  std::vector<Chunk> chunks;
  chunks.push_back(std::move(chunk));
  return std::make_unique<Literal>(std::move(chunks));
}

void Literal::fmt(std::string& out) const { fmt::format_to(std::back_inserter(out), "Literal({} chunks)", chunks_.size()); }

Status Literal::select(const SubstrateView&, const ChunkSink& sink) const {
  // The idx is the place in the list and starts from 0 at each run. A sink error leaves the loop
  // at once, so the remaining chunks are not offered.
  for (size_t i = 0; i < chunks_.size(); ++i) QV_TRY_VOID(sink(chunks_[i], SelectorExtra{int32_t(i), 0}));
  return {};
}

Result<SelectorMessage> Literal::to_proto() const {
  SelectorMessage m(SelectorKind::Literal);
  for (const Chunk& c : chunks_) m.chunks.push_back(c.to_proto());
  return m;
}

// ---- WithSparkle ----

void WithSparkle::fmt(std::string& out) const {
  out += "WithSparkle(";
  append_hex64(out, domain_.id);
  out += ", ";
  append_hex64(out, pod_.seed);
  out += ")";
}

Status WithSparkle::select(const SubstrateView& view, const ChunkSink& sink) const {
  // The chunk is built from the view's model on each run and not looked up, so there is a pick
  // even when no item is stored under that domain and pod.
  const Chunk chunk(hv::Sparkle::from_domain_pod(view.model(), domain_, pod_));
  return sink(chunk, SelectorExtra{0, 0});
}

Result<SelectorMessage> WithSparkle::to_proto() const {
  SelectorMessage m(SelectorKind::WithSparkle);
  m.domain = domain_message(domain_);
  m.pod = pod_message(pod_);
  return m;
}

// ---- ByItemKey ----

void ByItemKey::fmt(std::string& out) const {
  out += "ByItemKey(";
  append_debug(out, domain_);
  out += ", ";
  append_debug(out, pod_);
  out += ")";
}

Status ByItemKey::select(const SubstrateView& view, const ChunkSink& sink) const {
  const Model model = view.model();
  // Counting is off, so every pick of a scan carries idx 0 and weight 0.
  StoredChunkSink items(sink, SelectorExtra{0, 0}, false);
  // The read is as narrow as the fields allow: no domain scans all items of the model, a domain
  // alone scans that domain's keys, and a domain with a pod looks up one cell.
  if (!domain_) return view.scan_items(KeyPrefix(ItemMemoryKey::prefix(model)), items);
  if (!pod_) {
    // The short keys do not name the domain in full, so the walk can meet cells of other domains;
    // this sink filters them out before they reach `items`.
    DomainItemsSink domain_items(items, domain_->id);
    return view.scan_items(DomainItemKeys(model, domain_->id), domain_items);
  }
  std::optional<ItemCell> cell = QV_TRY(find_item(view, domain_->id, pod_->seed));
  // A missing item is an empty selection and not an error, so the sink is simply not called.
  if (!cell) return {};
  return items.deliver(QV_TRY(cell->chunk()));
}

Result<SelectorMessage> ByItemKey::to_proto() const {
  SelectorMessage m(SelectorKind::ByItemKey);
  if (domain_) m.domain = domain_message(*domain_);
  if (pod_) m.pod = pod_message(*pod_);
  return m;
}

// ---- Range ----

void Range::fmt(std::string& out) const {
  out += "Range(";
  inner_->fmt(out);
  fmt::format_to(std::back_inserter(out), ", {}, {})", start_, limit_);
}

Status Range::select(const SubstrateView& view, const ChunkSink& sink) const {
  // The window's end in a wider type: start + limit may not fit in 64 bits.
  const __int128 end = __int128(start_) + limit_;
  // Counts the picks of this run only. It lives outside the lambda and is captured by reference,
  // so it carries over from one pick to the next.
  int64_t count = 0;
  return inner_->select(view, [&](const Chunk& chunk, const std::optional<SelectorExtra>& extra) -> Status {
    const int64_t c = count;
    // The counter stays at its maximum instead of overflowing, which would be undefined for a
    // signed type.
    if (count != std::numeric_limits<int64_t>::max()) ++count;
    if (c < start_) return {};
    // With start 2 and limit 3 the end is 5: picks 0 and 1 are skipped, 2 to 4 are passed on, and
    // pick 5 ends the inner walk with Aborted. A limit of 0 or less means no upper bound.
    if (limit_ <= 0 || c < end) return sink(chunk, extra);
    return hv::HvError(hv::StatusCode::Aborted, "range done");
  });
}

Result<SelectorMessage> Range::to_proto() const {
  SelectorMessage m(SelectorKind::Range);
  m.inner.push_back(QV_TRY(inner_->to_proto()));
  // Going through unsigned types keeps the low 32 bits: 4294967301 becomes 5.
  m.start = int32_t(uint32_t(uint64_t(start_)));
  m.limit = int32_t(uint32_t(uint64_t(limit_)));
  return m;
}

// ---- OnlyDomain ----

void OnlyDomain::fmt(std::string& out) const {
  out += "OnlyDomain(";
  inner_->fmt(out);
  out += ", ";
  append_hex64(out, domain_.id);
  out += ")";
}

Status OnlyDomain::select(const SubstrateView& view, const ChunkSink& sink) const {
  return inner_->select(view, [&](const Chunk& chunk, const std::optional<SelectorExtra>& extra) -> Status {
    // The identity's domain is the code's (Chunk::id copies it).
    if (!(chunk.code.domain() == domain_)) return {};
    // The extra is passed on as it came, so idx can have gaps: if the second of three picks is of
    // another domain, the sink sees 0 and 2.
    return sink(chunk, extra);
  });
}

Result<SelectorMessage> OnlyDomain::to_proto() const {
  SelectorMessage m(SelectorKind::OnlyDomain);
  m.domain = domain_message(domain_);
  m.inner.push_back(QV_TRY(inner_->to_proto()));
  return m;
}

// ---- Joiner ----

void Joiner::fmt(std::string& out) const { fmt::format_to(std::back_inserter(out), "Joiner({})", selectors_.size()); }

Status Joiner::select(const SubstrateView& view, const ChunkSink& sink) const {
  for (size_t k = 0; k < selectors_.size(); ++k) {
    // Each selector adds its first pick only. If one fails, its error ends the join and the later
    // selectors do not run, though earlier picks have already reached the sink.
    auto [chunk, extra] = QV_TRY(pick_first(view, *selectors_[k]));
    // The idx becomes the selector's place in the join, while the weight is kept, or 0 without an
    // extra. A pick of the third selector with idx 7 and weight 40 goes on as idx 2 and weight 40.
    QV_TRY_VOID(sink(chunk, SelectorExtra{int32_t(k), extra ? extra->weight : 0}));
  }
  return {};
}

Result<SelectorMessage> Joiner::to_proto() const {
  SelectorMessage m(SelectorKind::Joiner);
  m.inner = QV_TRY(to_proto_all(selectors_));
  return m;
}

}  // namespace quorvane::memory
