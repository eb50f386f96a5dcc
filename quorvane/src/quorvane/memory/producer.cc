/*
 * Holds what the producers share at both ends of a run: reducing a target and its options to a
 * head, copying the chunks a selector picks, and staging the finished chunk.
 */
#include "quorvane/memory/producer.h"

#include "quorvane/memory/chunk_write.h"

namespace quorvane::memory {

ProducerHead make_head(const hv::Domain& domain, const hv::Pod& pod, ProducerOptions options) {
  ProducerHead h;
  h.note = std::move(options.note);
  h.domain = domain_message(domain);
  h.pod = pod_message(pod);
  h.extra = std::move(options.extra);
  h.multiple = options.multiple;
  h.enable_semantic_indexing = options.enable_semantic_indexing;
  h.disable_id_indexing = options.disable_id_indexing;
  return h;
}

void fmt_head(std::string& out, std::string_view name, const ProducerHead& head) {
  out += name;
  out += "(";
  append_debug(out, head.domain);
  out += ", ";
  append_debug(out, head.pod);
  out += ")";
}

Result<std::vector<Chunk>> collect_selected(const SubstrateView& view, const Selector& selector) {
  std::vector<Chunk> collected;
  Status walk = selector.select(view, [&](const Chunk& chunk, const std::optional<SelectorExtra>&) -> Status {
    // The chunk is only lent for this call, so a copy is kept. A copy that fails returns from the
    // lambda, which ends the walk and surfaces in `walk` below.
    collected.push_back(QV_TRY(Chunk::from_proto(QV_TRY(chunk.to_checked_proto()))));
    return {};
  });
  if (!walk.ok() && walk.error().code != hv::StatusCode::Aborted) return std::move(walk).error();
  return collected;
}

Result<Chunk> stage_built(MutableSubstrateView& view, const SubstrateIndex* index, Chunk chunk, bool semantic) {
  // The two flags have different sources: Terminal passes false for `semantic` although its chunk
  // may carry the flag set.
  const IndexingFlags flags{.enable_semantic_indexing = semantic, .disable_id_indexing = chunk.disable_id_indexing};
  QV_TRY_VOID(stage_chunk(view, index, chunk, chunk.id(), flags));
  return chunk;
}

}  // namespace quorvane::memory
