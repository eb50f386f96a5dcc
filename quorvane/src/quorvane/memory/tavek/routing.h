// Which of the embedded store's two keyspaces a key belongs to: "index" for index cell keys
// (quorvane/memory/keys.h: a model letter '8', 'A' or 'C', then 'i' or 'I'), "items" for
// everything else: item cells, the bootstrap record, and every key shorter than 2 bytes.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace quorvane::memory::tavek {

enum class KeyspaceKind : uint8_t { Items, Index };

inline KeyspaceKind route_keyspace(base::ByteView key) {
  if (key.size() < 2) return KeyspaceKind::Items;
  const bool letter = key[0] == '8' || key[0] == 'A' || key[0] == 'C';
  const bool band = key[1] == 'i' || key[1] == 'I';
  return letter && band ? KeyspaceKind::Index : KeyspaceKind::Items;
}

// "items" or "index".
const char* keyspace_name(KeyspaceKind kind);

}  // namespace quorvane::memory::tavek
