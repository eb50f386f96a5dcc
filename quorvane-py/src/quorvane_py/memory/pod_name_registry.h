// PodNameRegistry: the pod names a store's `put` wrote, grouped by domain id. It is what
// `names(domain)` lists; only `put` registers and only `delete` and `clear` unregister, so
// chunks written by producers or raw cell writes are never listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/container/btree_set.h>

namespace quorvane_py::memory {

class PodNameRegistry {
 public:
  // Adds `word` to the domain's set (a pod given by number registers the empty name).
  void insert(uint64_t domain_id, std::string_view word);
  // Removes `word` from the domain's set, and the domain when its set becomes empty.
  void erase(uint64_t domain_id, std::string_view word);
  void clear() { names_.clear(); }
  // The domain's names in ascending byte-wise order; empty for a domain never registered.
  std::vector<std::string> names(uint64_t domain_id) const;
  // The number of domains with at least one name.
  size_t domain_count() const { return names_.size(); }

 private:
  // std::string orders its characters as unsigned bytes, so each set is in byte-wise order. A
  // b-tree holds many names per node: a put into a domain of a million names waits for a few
  // nodes, not for twenty.
  std::unordered_map<uint64_t, absl::btree_set<std::string, std::less<>>> names_;
};

}  // namespace quorvane_py::memory
