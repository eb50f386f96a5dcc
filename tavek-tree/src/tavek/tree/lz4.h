// LZ4 block format (no frame, no length prefix) for values stored on their own, such as blob
// values: the decompressed length is recorded beside the stored bytes, not in them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"

namespace tavek::tree {

// One stored byte expands to at most 255 bytes, plus a few for the last sequence: a longer
// declared length cannot be honest.
inline constexpr uint64_t kLz4MaxExpansion = 255;
inline constexpr uint64_t kLz4ExpansionSlack = 16;
// The largest input the compressor takes (LZ4's own limit, about 2 GiB).
inline constexpr uint64_t kLz4MaxInput = 0x7E000000;

// Appends the LZ4 compression of `input` to `out` (emptied first).
// Stops: "LZ4 compression failed" for an input above the compressor's limit (about 2 GiB).
void lz4_compress(base::ByteView input, base::Bytes& out);

// The `length` bytes that `stored` decompresses to. Error Decompress(Lz4) when `length` is
// more than `stored` can expand to (checked before anything is allocated), or `stored` does
// not decompress to exactly `length` bytes.
TreeResult<Slice> lz4_decompress_exact(base::ByteView stored, uint64_t length);

// Decompresses `stored` into `out`, writing at most out.size() bytes: the number of bytes
// written, or nothing when `stored` is malformed or would need more than out.size() bytes.
// For callers that report a short block apart from a broken one.
// REQUIRES: stored.size() and out.size() <= INT32_MAX.
std::optional<size_t> lz4_decompress_into(base::ByteView stored, std::span<uint8_t> out);

}  // namespace tavek::tree
