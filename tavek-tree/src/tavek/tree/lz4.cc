/*
 * Compresses and decompresses single LZ4 blocks held in byte buffers. The exact decompressor first
 * tests the declared length, then hands a buffer of that size to the bounded decompressor, which
 * reports how many bytes it wrote.
 */
#include "tavek/tree/lz4.h"

#include <lz4.h>

#include "base/stop.h"

namespace tavek::tree {

static_assert(kLz4MaxInput == LZ4_MAX_INPUT_SIZE);

void lz4_compress(base::ByteView input, base::Bytes& out) {
  QV_CHECK(input.size() <= LZ4_MAX_INPUT_SIZE, "LZ4 compression failed");
  // Room for incompressible input: a tenth more and 20 bytes (above LZ4's own bound).
  const size_t capacity = input.size() + input.size() / 10 + 20;
  // Sized for the worst case first, so 100 input bytes get 130 of room, and cut to the written
  // length once that is known.
  out.resize(capacity);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(out.data()),
                                     int(input.size()), int(capacity));
  QV_CHECK(n > 0, "LZ4 compression failed");
  out.resize(size_t(n));
}

TreeResult<Slice> lz4_decompress_exact(base::ByteView stored, uint64_t length) {
  const LsmTreeError refused(LsmTreeError::Decompress{CompressionType::Lz4});
  // Ten stored bytes, for instance, admit a length of at most 10 * 255 + 16 = 2566.
  if (length > uint64_t(stored.size()) * kLz4MaxExpansion + kLz4ExpansionSlack) return refused;
  if (length > uint64_t(LZ4_MAX_INPUT_SIZE) || stored.size() > size_t(INT32_MAX)) return refused;
  return Slice::build<LsmTreeError>(length, [&](std::span<uint8_t> out) -> TreeResult<void> {
    const auto n = lz4_decompress_into(stored, out);
    // A block that ends early leaves the tail of `out` unwritten, so a short count is refused like
    // a malformed block.
    if (!n || *n != out.size()) return refused;
    return {};
  });
}

std::optional<size_t> lz4_decompress_into(base::ByteView stored, std::span<uint8_t> out) {
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), reinterpret_cast<char*>(out.data()),
                                    int(stored.size()), int(out.size()));
  if (n < 0) return std::nullopt;
  return size_t(n);
}

}  // namespace tavek::tree
