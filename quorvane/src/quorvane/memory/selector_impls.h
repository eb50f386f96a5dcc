// The plain selectors: given chunks (Literal), a synthesised Sparkle (WithSparkle), stored items
// by address (ByItemKey), and the combinators that bound (Range), filter (OnlyDomain) and
// join (Joiner) inner selectors. Every one passes an extra with every pick, passes every error
// of an inner selector, a scan or the sink back unchanged, and stops at once.
//
// Each holds only its fields; counters live for one select call. Wrapping selectors own their
// inner selectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/seed.h"
#include "quorvane/memory/selector.h"

namespace quorvane::memory {

using SelectorPtr = std::unique_ptr<Selector>;

// Picks its chunks in order with extra {i, 0}; never touches the view.
// Display: "Literal(<n> chunks)".
class Literal final : public Selector {
 public:
  explicit Literal(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}
  // One chunk with `code`, an empty note, no extra and both flags false.
  static std::unique_ptr<Literal> with_code(hv::HyperBinaryKind code);
  static std::unique_ptr<Literal> from_chunk(Chunk chunk);

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  std::vector<Chunk> chunks_;
};

// Picks one chunk whose code is the Sparkle of (the view's model, domain, pod, 1/1), with an
// empty note, no extra, both flags false and extra {0, 0}. Reads nothing from storage.
// Display: "WithSparkle(<domain id hex>, <pod seed hex>)".
class WithSparkle final : public Selector {
 public:
  WithSparkle(hv::Domain domain, hv::Pod pod) : domain_(std::move(domain)), pod_(std::move(pod)) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  hv::Domain domain_;
  hv::Pod pod_;
};

// Stored items by address, each with extra {0, 0}, in key order:
//   no domain (the pod is then ignored): every item of the view's model;
//   a domain only: every live item whose chunk's domain id is the domain's, and no other,
//     through a DomainItemKeys walk (quorvane/memory/item_cells.h);
//   a domain and a pod: the one item that lives at the address (domain id, pod seed).
// Error FailedPrecondition: "proto decode: <decoder text>" for a cell that is not a Chunk
// message; Chunk::from_proto's errors unchanged.
// Stops: "ItemMemoryKey: unsupported model <name>" on a view of model 4 or 5.
// Display: "ByItemKey(<debug of the optional domain>, <debug of the optional pod>)".
class ByItemKey final : public Selector {
 public:
  ByItemKey(std::optional<hv::Domain> domain, std::optional<hv::Pod> pod)
      : domain_(std::move(domain)), pod_(std::move(pod)) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  std::optional<hv::Domain> domain_;
  std::optional<hv::Pod> pod_;
};

// Passes the inner picks numbered start .. start + limit - 1 (counted from 0 in each select)
// as they came; a negative start skips nothing and a limit of 0 or less means no limit. The
// first pick after the window ends the walk:
// Error Aborted: "range done" (which reaches the caller unless the inner selector ends its own
// walk on it).
// Display: "Range(<inner>, <start>, <limit>)".
class Range final : public Selector {
 public:
  Range(SelectorPtr inner, int64_t start, int64_t limit) : inner_(std::move(inner)), start_(start), limit_(limit) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr inner_;
  int64_t start_;
  int64_t limit_;
};

// Passes the inner picks whose identity's domain equals `domain` in id, prefix and name (same
// chunk, same extra); skips the others.
// Display: "OnlyDomain(<inner>, <domain id hex>)".
class OnlyDomain final : public Selector {
 public:
  OnlyDomain(hv::Domain domain, SelectorPtr inner) : domain_(std::move(domain)), inner_(std::move(inner)) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  hv::Domain domain_;
  SelectorPtr inner_;
};

// The first pick of each inner selector in order (pick_first), as {idx k, weight of that
// pick's extra or 0}; picks are not compared. An inner selector's failure ends the walk, so
// one that picks nothing fails it with NotFound "nothing picked".
// Display: "Joiner(<n>)".
class Joiner final : public Selector {
 public:
  explicit Joiner(std::vector<SelectorPtr> selectors) : selectors_(std::move(selectors)) {}

  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  std::vector<SelectorPtr> selectors_;
};

// A scan sink over item cells: decodes each cell's value (decode_stored_chunk, whose error
// ends the scan) and hands the chunk to `sink` with the current extra; with `count_idx`, the
// extra's idx then counts one more. The sink's error ends the scan and is returned. An
// interrupt requested before a cell (base/interrupt.h) ends it with Error Cancelled:
// "selection interrupted". `deliver` hands on a chunk decoded already, alike.
class StoredChunkSink final : public ScanSink {
 public:
  StoredChunkSink(const ChunkSink& sink, SelectorExtra extra, bool count_idx)
      : sink_(sink), extra_(extra), count_idx_(count_idx) {}
  bool wants_values() const override { return true; }
  Status visit(ScanEntry entry) override { return visit_parts(entry.key, entry.value, entry.expires_at); }
  Status visit_parts(base::ByteView key, base::ByteView value, int64_t expires_at) override;
  Status deliver(const Chunk& chunk);
  const SelectorExtra& extra() const { return extra_; }

 private:
  Status hand_on(const Chunk& chunk);

  const ChunkSink& sink_;
  SelectorExtra extra_;
  bool count_idx_;
};

// The message forms of a list of selectors, in order; the first failure is returned.
Result<std::vector<SelectorMessage>> to_proto_all(const std::vector<SelectorPtr>& selectors);

}  // namespace quorvane::memory
