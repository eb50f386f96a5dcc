// BlobIngestion: the Ingestion of a blob tree. Values of at least the separation threshold go
// to new blob files as they arrive (record sequence number 0), and the tables get an
// Indirection item for each; shorter values go into the tables inline. Finishing installs the
// tables as one new level-0 run together with the blob files, at one sequence number, as
// Ingestion does (see tavek/tree/ingestion.h for the order, visibility and abandonment rules).
// One thread drives a blob ingestion.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "tavek/tree/blob_tree/blob_tree.h"
#include "tavek/tree/error.h"
#include "tavek/tree/ingestion.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"

namespace tavek::tree::blob_tree {

class BlobIngestion {
 public:
  // Starts the table ingestion of the index tree (Ingestion::create, with its DEBUG event), then
  // the first blob file in "blobs", named by the next id of the index tree's blob file id
  // counter, written with the options' compression and rotated at their file target size.
  // Error: Ingestion::create's; BlobFileMultiWriter::create's.
  // Stops: "kv separation options should exist"; "Ran out of sequence numbers".
  static TreeResult<BlobIngestion> create(const BlobTree& tree);

  BlobIngestion(BlobIngestion&&) noexcept = default;
  BlobIngestion& operator=(BlobIngestion&&) noexcept = default;

  // A value shorter than the separation threshold: Ingestion::write. Otherwise the blob record
  // (key, 0, value) is appended to the current blob file (which rotates once it holds the
  // target size) and an Indirection to it, with the value's length as size, is written to the
  // tables. Error: the blob writer's or the table writer's; the last key stays as it was.
  // Stops: as Ingestion::write, and the blob writer's.
  TreeResult<void> write(base::ByteView key, base::ByteView value);

  // Runs in full even without any write: holding the index tree's flush lock, seals the active
  // memtable and flushes the sealed memtables with the blob tree's flush (so that they keep
  // their key-value separation); finishes the blob writer, then the table writer; then, as
  // Ingestion::finish, draws G, opens the tables with global seqno G and installs them as one
  // new level-0 run together with the new blob files (a new version even when both are empty),
  // and runs the maintenance (WARN "Version GC failed: {error:?}", target
  // tavek_tree::blob_tree::ingest, ignored). The ingestion is consumed, whatever the result.
  // Error: as Ingestion::finish, and the blob writer's finish. Nothing is installed then.
  TreeResult<void> finish() &&;

 private:
  BlobIngestion(BlobTree tree, Ingestion tables, vlog::BlobFileMultiWriter blobs)
      : tree_(std::move(tree)), tables_(std::move(tables)), blobs_(std::move(blobs)) {}

  BlobTree tree_;
  Ingestion tables_;
  vlog::BlobFileMultiWriter blobs_;
  std::optional<base::Bytes> last_key_;
};

}  // namespace tavek::tree::blob_tree
