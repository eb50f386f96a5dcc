// BlobFileMultiWriter: everything a tree writes into its "blobs" folder (flush, ingestion, the
// compaction filter's blob writer, relocation) goes through one of these: blob records are
// appended to one file at a time, and the next file is started once the current one holds
// the target size. Each file is named by its id in decimal, drawn from the tree's shared blob
// file id counter when the file is started, so concurrent writers of one tree never share a
// name. A file exceeds the target by at most one record.
//
// Calling order: create, any number of writes, finish once; nothing after finish. Files
// written by a multi-writer released without a successful finish stay on disk, listed by no
// version, until recovery removes them as orphans. A multi-writer belongs to one thread.
//
// Log events (target tavek_tree::vlog::blob_file::multi_writer): DEBUG "Rotating blob file
// writer"; DEBUG "Blob file writer at {path} has written no data, deleting empty blob file"
// (and WARN "Could not delete empty blob file at {path}: {error}" when that fails; not an
// error); DEBUG "Created blob file #{id} ({items} items, {bytes} userdata bytes)".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/error.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/blob_file_writer.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::vlog {

// How a multi-writer writes its files; its owner takes them from the tree's key-value
// separation options.
struct BlobWriterOptions {
  static constexpr uint64_t kDefaultTargetSize = 64 * 1024 * 1024;

  // A file is finished once its records take this many bytes.
  uint64_t target_size = kDefaultTargetSize;
  BlobWriteMode mode;  // applied to every file
};

class BlobFileMultiWriter {
 public:
  // Draws the first id from `blob_file_ids` and creates its file in `folder`. The files'
  // BlobFile handles reach their read handle through `descriptor_table` when one is given,
  // else keep their own. Error Io: see BlobFileWriter::create.
  // Stops: "Ran out of sequence numbers".
  static TreeResult<BlobFileMultiWriter> create(base::fs::FileSystem& fs, SequenceNumberCounter blob_file_ids,
                                                base::fs::Path folder, uint64_t tree_id,
                                                std::shared_ptr<cache::DescriptorTable> descriptor_table,
                                                BlobWriterOptions options = {});

  BlobFileMultiWriter(BlobFileMultiWriter&&) noexcept = default;
  BlobFileMultiWriter& operator=(BlobFileMultiWriter&&) noexcept = default;

  // Appends the record of (key, seqno, value) to the current file; rotates once that file's
  // records reach the target size. Result where the record went: the file it was written to
  // (never the one a rotation started), its offset there and its stored length.
  // Error: the record's write; or a rotation's, returned instead of the handle (when the next
  // file cannot be created the current one stays current, unfinished; when the current one
  // fails to finish the next one is already current).
  // Stops: see BlobFileWriter::write; "Ran out of sequence numbers" on rotation.
  TreeResult<ValueHandle> write(base::ByteView key, uint64_t seqno, base::ByteView value);
  // The same for a value in stored form and its length before compression, as a scanner
  // returned them (relocation, in passthrough mode; outside it the length must be the
  // value's own, see BlobFileWriter::write).
  TreeResult<ValueHandle> write_stored(base::ByteView key, uint64_t seqno, base::ByteView stored_value,
                                       uint32_t value_length);

  // Finishes the current file (an empty one is removed instead) and syncs the folder, so that
  // every file returned, and its name, is durable before a version lists it. Result the
  // BlobFile of every file that received records, in writing order; empty when none did.
  // The writer is consumed, whatever the result. On error the handles finished so far are
  // released (their files stay, as orphans).
  TreeResult<std::vector<BlobFile>> finish() &&;

  // The file being written.
  const BlobFileWriter& current() const { return *active_; }

 private:
  BlobFileMultiWriter(base::fs::FileSystem& fs, SequenceNumberCounter ids, base::fs::Path folder, uint64_t tree_id,
                      std::shared_ptr<cache::DescriptorTable> descriptor_table, BlobWriterOptions options,
                      BlobFileWriter first);
  TreeResult<ValueHandle> append(base::ByteView key, uint64_t seqno, base::ByteView value, uint32_t value_length);
  TreeResult<void> rotate();
  // The BlobFile of a writer's file, or nothing (the file removed) when it holds no record.
  TreeResult<std::optional<BlobFile>> finish_blob_file(BlobFileWriter writer);

  base::fs::FileSystem* fs_;
  SequenceNumberCounter ids_;
  base::fs::Path folder_;
  uint64_t tree_id_;
  std::shared_ptr<cache::DescriptorTable> descriptor_table_;
  BlobWriterOptions options_;
  std::optional<BlobFileWriter> active_;  // always holds one until finish
  std::vector<BlobFile> finished_;
};

}  // namespace tavek::tree::vlog
