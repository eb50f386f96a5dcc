/*
 * Keeps two maps per domain in step: by_seed holds the one name of each address, and counts holds
 * how many addresses share a name. insert and erase change both, through release when a name loses
 * an address, so a name is listed exactly as long as some address has it. names reads the sorted
 * counts alone.
 */
#include "quorvane_py/memory/pod_name_registry.h"

namespace quorvane_py::memory {

// The word must be counted already, since the lookup is not checked. With two addresses named "a",
// the first release leaves a count of 1 and the second removes the entry.
void PodNameRegistry::release(DomainNames& names, const std::string& word) {
  auto it = names.counts.find(word);
  if (--it->second == 0) names.counts.erase(it);
}

void PodNameRegistry::insert(uint64_t domain_id, uint64_t pod_seed, std::string_view word) {
  DomainNames& names = domains_[domain_id];
  auto [at, added] = names.by_seed.try_emplace(pod_seed, word);
  if (!added) {
    // Putting an address again under the same name must not count it twice.
    if (at->second == word) return;
    release(names, at->second);
    at->second = std::string(word);
  }
  ++names.counts[at->second];
}

void PodNameRegistry::erase(uint64_t domain_id, uint64_t pod_seed) {
  auto domain = domains_.find(domain_id);
  if (domain == domains_.end()) return;
  DomainNames& names = domain->second;
  auto at = names.by_seed.find(pod_seed);
  if (at == names.by_seed.end()) return;
  // release reads the name through a reference into the by_seed entry, so it has to run before
  // that entry is erased.
  release(names, at->second);
  names.by_seed.erase(at);
  if (names.by_seed.empty()) domains_.erase(domain);
}

std::vector<std::string> PodNameRegistry::names(uint64_t domain_id) const {
  auto it = domains_.find(domain_id);
  if (it == domains_.end()) return {};
  std::vector<std::string> out;
  out.reserve(it->second.counts.size());
  for (const auto& [word, count] : it->second.counts) out.push_back(word);
  return out;
}

}  // namespace quorvane_py::memory
