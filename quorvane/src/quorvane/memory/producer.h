// Producer: the write side of the memory. Run against a mutable view, a producer builds one
// chunk (possibly from chunks it first selects through the view), stages its item cell and
// index cells in the view, and returns the chunk. Running does not consume it: a producer can
// run any number of times, each run reading its inner selectors afresh. The writes become
// visible to other views when the caller commits; what a failed run staged stays staged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/hv/seed.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/query_messages.h"
#include "quorvane/memory/selector.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

class Producer {
 public:
  virtual ~Producer() = default;
  // Appends the producer's display text.
  virtual void fmt(std::string& out) const = 0;
  // Builds and stages one chunk through `view`; `index` (may be null: then no index cell is
  // written) is the store's. Returns the chunk, or the first error.
  virtual Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const = 0;
  // The message form; fails with the first failure of an inner selector or producer.
  virtual Result<ProducerMessage> to_proto() const = 0;
};

using ProducerPtr = std::unique_ptr<Producer>;

inline std::string display_text(const Producer& producer) {
  std::string out;
  producer.fmt(out);
  return out;
}

// What a factory hands a producer for the chunk it writes.
struct ProducerOptions {
  std::string note{};
  std::optional<proto::Any> extra{};
  std::optional<uint32_t> multiple{};
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;
};

// The head of a producer targeting (domain, pod), each reduced to its one-name message form
// (absent for id or seed 0).
ProducerHead make_head(const hv::Domain& domain, const hv::Pod& pod, ProducerOptions options);

// Appends "<name>(<domain>, <pod>)", the display of a producer that writes one chunk at its head.
void fmt_head(std::string& out, std::string_view name, const ProducerHead& head);

// Independent copies (through the chunk's message, Chunk::to_checked_proto) of every chunk
// `selector` picks over `view`, in pick order; extras are ignored. A walk that ends with Aborted
// returns what was collected; any other error is returned and the collection dropped (a failed
// copy included).
Result<std::vector<Chunk>> collect_selected(const SubstrateView& view, const Selector& selector);

// The steps every producer shares once its chunk is built: unless the chunk's
// disable_id_indexing, its identity's positions into band Id; with `semantic`, the code's
// positions into band Semantic (keyed by the identity's ids); then its item cell. Returns the
// chunk, or the first error (cells staged before it stay staged).
Result<Chunk> stage_built(MutableSubstrateView& view, const SubstrateIndex* index, Chunk chunk, bool semantic);

}  // namespace quorvane::memory
