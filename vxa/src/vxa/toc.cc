/*
 * Writes and reads the table of contents, hashing the same bytes in both directions. The writer
 * returns the digest for its caller to keep; the reader gets it back as `expected` and compares it
 * after the last entry. Until then the count, positions and lengths read are unconfirmed.
 */
#include "vxa/toc.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/fs/io_error.h"
#include "base/hash.h"
#include "base/log.h"

namespace vxa {

namespace {

constexpr uint8_t kTocMagic[4] = {'T', 'O', 'C', '!'};
// Two u64 and a u16 make 8 + 8 + 2 = 18 bytes, the size of an entry with an empty name.
constexpr uint64_t kMinEntrySize = 18;

// Reads through `reader`, feeding every byte read into the ToC's hash.
class HashingReads {
 public:
  explicit HashingReads(base::fs::BufferedReader& reader) : reader_(reader) {}

  // Hashes only after a full read, so a failed read adds nothing to the digest.
  base::Result<void, base::fs::IoError> exact(uint8_t* out, size_t len) {
    QV_TRY_VOID(reader_.read_exact(out, len));
    hash_.update({out, len});
    return {};
  }
  // `width` must be at most 8. Bytes not read stay 0, so a two-byte read of 05 00 gives 5.
  base::Result<uint64_t, base::fs::IoError> le(size_t width) {
    uint8_t b[8] = {};
    QV_TRY_VOID(exact(b, width));
    return base::load_le64(b);
  }
  Checksum digest() const { return {hash_.digest()}; }

 private:
  base::fs::BufferedReader& reader_;
  base::Xxh3_128Stream hash_;
};

}  // namespace

std::string pretty_debug(const std::vector<TocEntry>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (const TocEntry& e : entries)
    out += fmt::format("    TocEntry {{\n        name: {},\n        pos: {},\n        len: {},\n    }},\n",
                       base::fs::quoted(e.name), e.pos, e.len);
  return out + "]";
}

const TocEntry* ArchiveToc::section(std::string_view name) const {
  for (const TocEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

base::Result<Checksum, base::fs::IoError> ArchiveToc::write(base::fs::Sink& sink, const std::vector<TocEntry>& entries) {
  QV_TRACE("vxa::toc::writer", "Writing ToC");
  QV_TRACE("vxa::toc::writer", "ToC: {}", pretty_debug(entries));
  QV_CHECK(entries.size() <= std::numeric_limits<uint32_t>::max(),
           "table of contents should not have 4 billion or more entries");
  base::Xxh3_128Stream hash;
  // All output goes through here, which keeps the digest equal to that of the bytes sent to the
  // sink, in the same order.
  auto put = [&](base::ByteView bytes) -> base::Result<void, base::fs::IoError> {
    hash.update(bytes);
    return sink.write(bytes);
  };
  uint8_t head[8];
  std::copy(kTocMagic, kTocMagic + 4, head);
  base::store_le32(head + 4, uint32_t(entries.size()));
  QV_TRY_VOID(put(head));
  for (const TocEntry& e : entries) {
    // The length is stored as a u16, so a longer name would be cut to its low 16 bits and the
    // reader would lose its place.
    QV_CHECK(e.name.size() <= std::numeric_limits<uint16_t>::max(), "section name should not be longer than 65535");
    // A ToC with one entry named "abc" takes 8 + 18 + 3 = 29 bytes.
    uint8_t fixed[18];
    base::store_le64(fixed, e.pos);
    base::store_le64(fixed + 8, e.len);
    base::store_le16(fixed + 16, uint16_t(e.name.size()));
    QV_TRY_VOID(put(fixed));
    QV_TRY_VOID(put(base::as_bytes(e.name)));
  }
  return Checksum{hash.digest()};
}

base::Result<ArchiveToc, ArchiveError> ArchiveToc::read(base::fs::BufferedReader& reader, uint64_t offset,
                                                        Checksum expected) {
  QV_TRACE("vxa::toc::reader", "Reading ToC");
  QV_TRY_VOID(reader.seek(offset));
  HashingReads in(reader);
  uint8_t magic[4];
  QV_TRY_VOID(in.exact(magic, 4));
  if (!std::equal(magic, magic + 4, kTocMagic)) {
    QV_ERROR("vxa::toc::reader", "Invalid version");
    return ArchiveError::invalid_version();
  }
  uint32_t count = uint32_t(QV_TRY(in.le(4)));
  ArchiveToc toc;
  // The count is only confirmed by the checksum at the end: room is set aside only for as
  // many entries as the rest of the file can hold.
  uint64_t left = QV_TRY(reader.remaining());
  // With 180 bytes left, a count of 4,000,000,000 reserves room for 180 / 18 = 10 entries; the
  // loop then fails with Io when the file ends.
  toc.entries.reserve(size_t(std::min<uint64_t>(count, left / kMinEntrySize)));
  for (uint32_t i = 0; i < count; ++i) {
    TocEntry e;
    e.pos = QV_TRY(in.le(8));
    e.len = QV_TRY(in.le(8));
    uint16_t name_len = uint16_t(QV_TRY(in.le(2)));
    e.name.resize(name_len);
    QV_TRY_VOID(in.exact(reinterpret_cast<uint8_t*>(e.name.data()), name_len));
    toc.entries.push_back(std::move(e));
  }
  // Covers everything from the magic to the last name. The entries are returned only if it
  // matches.
  Checksum got = in.digest();
  if (got != expected) return ArchiveError::checksum_mismatch(got, expected);
  return toc;
}

}  // namespace vxa
