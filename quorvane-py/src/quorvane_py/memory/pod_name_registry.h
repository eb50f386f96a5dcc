// PodNameRegistry: the pod names a store's `put` wrote, by address (domain id, pod seed). It is
// what `names(domain)` lists; only `put` registers and only `delete` and `clear` unregister, so
// chunks written by producers or raw cell writes are never listed. An address has one name, the
// word of the pod it was last put with (the empty name for a pod given by number), so deleting
// an address forgets its name alone and the names left are those of addresses put since.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

namespace quorvane_py::memory {

class PodNameRegistry {
 public:
  // Records `word` as the name of the address, in place of any name it had.
  void insert(uint64_t domain_id, uint64_t pod_seed, std::string_view word);
  // Forgets the address's name, and the domain when it has no address left; nothing for an
  // address without one.
  void erase(uint64_t domain_id, uint64_t pod_seed);
  void clear() { domains_.clear(); }
  // The names of the domain's addresses, each once, in ascending byte-wise order; empty for a
  // domain never registered.
  std::vector<std::string> names(uint64_t domain_id) const;
  // The number of domains with at least one name.
  size_t domain_count() const { return domains_.size(); }

 private:
  struct DomainNames {
    absl::flat_hash_map<uint64_t, std::string> by_seed;
    // Each name with the number of addresses that have it. std::string orders its characters as
    // unsigned bytes; a b-tree holds many names per node, so a put into a domain of a million
    // names waits for a few nodes, not for twenty.
    absl::btree_map<std::string, uint64_t, std::less<>> counts;
  };
  // One less address named `word`.
  static void release(DomainNames& names, const std::string& word);

  std::unordered_map<uint64_t, DomainNames> domains_;
};

}  // namespace quorvane_py::memory
