// AnyIngestion: the ingestion of an AnyTree: a BlobIngestion for a blob tree, an Ingestion for
// a plain tree. Writes and finish go to the one it holds; the calling order and the rules are
// theirs (tavek/tree/ingestion.h, tavek/tree/blob_tree/ingestion.h).
#pragma once

#include <variant>

#include "base/bytes.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/blob_tree/ingestion.h"
#include "tavek/tree/error.h"
#include "tavek/tree/ingestion.h"

namespace tavek::tree {

class AnyIngestion {
 public:
  // Error and stops: BlobIngestion::create's or Ingestion::create's.
  static TreeResult<AnyIngestion> create(const AnyTree& tree);

  // Error and stops: the held ingestion's write.
  TreeResult<void> write(base::ByteView key, base::ByteView value);
  // Error and stops: the held ingestion's finish. Consumes the ingestion.
  TreeResult<void> finish() &&;

 private:
  template <typename I>
  explicit AnyIngestion(I ingestion) : v_(std::move(ingestion)) {}

  std::variant<Ingestion, blob_tree::BlobIngestion> v_;
};

}  // namespace tavek::tree
