// IdHash: the hash of the u64 ids (tables, blob files) that key the tree's id sets and maps:
// a multiply by an odd constant spreads consecutive ids, the rotation brings the well-mixed
// high bits down to where the hash table looks first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tavek::tree {

struct IdHash {
  size_t operator()(uint64_t id) const noexcept { return size_t(std::rotl(id * 0xf1357aea2e62a9c5ull, 26)); }
};

}  // namespace tavek::tree
