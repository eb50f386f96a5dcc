// KeyspaceRef: what the database's shared parts see of a keyspace: the worker messages and
// flush tasks that name one, and the journal manager that asks how far its tree has been
// flushed before it deletes a journal. The keyspace type implements it; handles are shared,
// and a handle keeps its keyspace alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tavek {

class KeyspaceRef {
 public:
  virtual ~KeyspaceRef() = default;

  // The keyspace's name; valid while the keyspace lives.
  virtual std::string_view name() const = 0;
  // The highest sequence number among the tables of the keyspace's tree; nothing while the
  // tree has no table.
  virtual std::optional<uint64_t> highest_persisted_seqno() const = 0;
};

using KeyspaceHandle = std::shared_ptr<KeyspaceRef>;

}  // namespace tavek
