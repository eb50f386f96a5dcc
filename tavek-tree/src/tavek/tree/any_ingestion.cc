/*
 * Fixes the kind of ingestion once, in create(), from the kind of tree; write() and finish() then
 * dispatch on the variant. finish() moves the held ingestion out, so it has to come last.
 */
#include "tavek/tree/any_ingestion.h"

namespace tavek::tree {

TreeResult<AnyIngestion> AnyIngestion::create(const AnyTree& tree) {
  if (const auto* blob = tree.blob_tree()) return AnyIngestion(QV_TRY(blob_tree::BlobIngestion::create(*blob)));
  return AnyIngestion(QV_TRY(Ingestion::create(tree.tree())));
}

TreeResult<void> AnyIngestion::write(base::ByteView key, base::ByteView value) {
  return std::visit([&](auto& ingestion) { return ingestion.write(key, value); }, v_);
}

TreeResult<void> AnyIngestion::finish() && {
  return std::visit([](auto& ingestion) { return std::move(ingestion).finish(); }, v_);
}

}  // namespace tavek::tree
