/*
 * Writes the list that Table::list_blob_file_references decodes, so a change to the order or width
 * of the fields has to be made in both places.
 */
#include "tavek/tree/table/linked_blob_file.h"

namespace tavek::tree::table {

void encode_linked_blob_files(base::Bytes& out, std::span<const LinkedBlobFile> files) {
  out.reserve(out.size() + 4 + files.size() * LinkedBlobFile::kEncodedSize);
  base::append_le32(out, uint32_t(files.size()));
  for (const LinkedBlobFile& f : files) {
    base::append_le64(out, f.blob_file_id);
    base::append_le64(out, f.item_count);
    base::append_le64(out, f.bytes);
    base::append_le64(out, f.on_disk_bytes);
  }
}

}  // namespace tavek::tree::table
