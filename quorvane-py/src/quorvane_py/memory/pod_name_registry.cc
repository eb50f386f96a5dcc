#include "quorvane_py/memory/pod_name_registry.h"

namespace quorvane_py::memory {

void PodNameRegistry::insert(uint64_t domain_id, std::string_view word) { names_[domain_id].emplace(word); }

void PodNameRegistry::erase(uint64_t domain_id, std::string_view word) {
  auto it = names_.find(domain_id);
  if (it == names_.end()) return;
  if (auto w = it->second.find(word); w != it->second.end()) it->second.erase(w);
  if (it->second.empty()) names_.erase(it);
}

std::vector<std::string> PodNameRegistry::names(uint64_t domain_id) const {
  auto it = names_.find(domain_id);
  if (it == names_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace quorvane_py::memory
