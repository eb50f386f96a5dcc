// HashingWriter: a Sink that passes every byte through an incremental XXH3-128 (seed 0) on
// its way into a BufferedWriter, so a file's checksum costs no second pass over it.
#pragma once

#include "base/fs/buffered_writer.h"
#include "base/hash.h"

namespace base::fs {

class HashingWriter final : public Sink {
 public:
  explicit HashingWriter(BufferedWriter inner) : inner_(std::move(inner)) {}
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // Hashes `data`, then hands it to the buffer. A failed write was hashed all the same: the
  // digest is then meaningless, as is the file.
  IoResult<void> write(ByteView data) override {
    hash_.update(data);
    return inner_.write(data);
  }
  IoResult<void> flush() override { return inner_.flush(); }
  uint64_t position() const override { return inner_.position(); }

  // XXH3-128 of every byte written so far.
  u128 digest() const { return hash_.digest(); }
  File& file() { return inner_.file(); }

 private:
  BufferedWriter inner_;
  Xxh3_128Stream hash_;
};

}  // namespace base::fs
