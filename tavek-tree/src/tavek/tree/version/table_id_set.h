// TableIdSet: a set of table ids (the tables a compaction hides, chooses or drops), with the
// bulk operations compaction needs. Only membership matters; iteration order means nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "tavek/tree/id_hash.h"
#include "tavek/tree/table/table.h"

namespace tavek::tree::version {

class Level;

class TableIdSet {
 public:
  using Set = absl::flat_hash_set<uint64_t, IdHash>;

  TableIdSet() = default;
  TableIdSet(std::initializer_list<uint64_t> ids) : set_(ids) {}

  bool contains(uint64_t id) const { return set_.contains(id); }
  // True when `id` was not in the set yet.
  bool insert(uint64_t id) { return set_.insert(id).second; }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  const Set& ids() const { return set_; }
  // The ids in ascending order.
  std::vector<uint64_t> sorted() const;
  // The ids in ascending order, as "{1, 2, 3}" ("{}" when empty).
  std::string debug() const;

  void extend_from_set(const TableIdSet& other);
  // Ids of `other` that are not here are ignored.
  void remove_all(const TableIdSet& other);
  void extend_from_tables(std::span<const table::Table> tables);
  void extend_from_ids(std::span<const uint64_t> ids);
  // Every table of every run of `levels`.
  void extend_chain(std::span<const Level> levels);

  friend bool operator==(const TableIdSet& a, const TableIdSet& b) { return a.set_ == b.set_; }

 private:
  Set set_;
};

}  // namespace tavek::tree::version
