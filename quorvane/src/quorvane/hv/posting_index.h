// PostingIndex: the inverted index of a learner pool, from ON-bit positions to the ids of the
// member identities whose bit is ON there. One query (`max_overlap`) counts, for every member,
// the segments its identity shares with an address, touching only the postings of the
// address's 2^b positions.
//
// Ids are handed out in insertion order from 0. Each identity has exactly one ON position per
// segment, so an index of n members holds n * 2^b postings. Two layouts, one behaviour:
//   dense   (models 1 and 2): one list per bit position, a table of 2^(2b) list heads
//           (65,536 or 1,048,576) plus one link per posting;
//   sparse  (models 3 to 5): only occupied positions, kept per segment as a run of offsets
//           sorted with their ids; a lookup starts where a uniform offset would sit.
//
// Counts are the scratch of the latest query: a member's count belongs to the current query
// only while its stamp equals the epoch, so nothing is cleared between queries; the stamps are
// cleared only when the 32-bit epoch wraps. Counts are 32-bit: a model-5 address can agree with
// an identity in all 65,536 segments. Inserts and queries need exclusive access; the reads
// (`count`, `touched`, accessors) shared access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/model.h"

namespace quorvane::hv {

class PostingIndex {
 public:
  // An empty index for `model` with room reserved for `members` identities.
  // REQUIRES: `model` is 1 to 5.
  // Stops: "posting index too large: <members> members of model <model>" when members * 2^b
  // reaches 2^32 (postings are numbered in 32 bits).
  PostingIndex(Model model, uint32_t members);

  // Adds the identity's ON positions under the next id and returns that id. Computes the
  // identity's content.
  // Stops: "model mismatch" for an identity of another model; "posting index too large: ..."
  // when one more member would pass the bound above.
  uint32_t insert(const HyperBinary& identity);

  // Starts a new query epoch, sets every member's count to the number of segments in which its
  // identity agrees with `address`, and returns the largest count (0 when no member shares a
  // position). Computes the address's content.
  // Stops: "model mismatch" for an address of another model.
  uint32_t max_overlap(const HyperBinary& address);

  // The member's count in the current epoch; 0 when the latest query did not touch it (or the
  // id was never inserted).
  uint32_t count(uint32_t id) const;
  // The members with a non-zero count in the current epoch, as (id, count) by ascending id.
  std::vector<std::pair<uint32_t, uint32_t>> touched() const;
  // The same members' ids in the order the latest query first met them (no sorting). Valid
  // until the next query or insert.
  std::span<const uint32_t> touched_ids() const { return touched_; }

  Model model() const { return model_; }
  // The number of inserted identities (the next id).
  uint32_t size() const { return next_id_; }
  // Queries so far, modulo the wrap (0 for a new index).
  uint32_t epoch() const { return epoch_; }
  // Bytes held by the postings and the per-member scratch (capacity, not size).
  size_t memory_bytes() const;

  // Moves the epoch to `epoch` without a query, so that tests can reach its wrap.
  void set_epoch_for_testing(uint32_t epoch) { epoch_ = epoch; }

 private:
  bool dense() const { return !heads_.empty(); }
  void add_count(uint32_t id, uint32_t& max);
  void insert_dense(uint32_t id, const uint32_t* offsets);
  // Merges the identities inserted since the last query into the sorted runs.
  void seal_runs();

  Model model_;
  uint32_t bits_;  // b
  uint32_t next_id_ = 0;
  uint32_t epoch_ = 0;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> stamps_;
  std::vector<uint32_t> touched_;  // ids first stamped in the current epoch, in visiting order

  // Dense: heads_[position] is the newest posting of that position's list (or kNoPosting); the
  // lists are circular through next_, so the newest links back to the oldest. Posting
  // (id << b) | segment names member `id`'s posting in `segment`; no id is stored.
  std::vector<uint32_t> heads_;
  std::vector<uint32_t> next_;

  // Sparse: the sorted runs hold run_members_ identities; segment s owns entries
  // [s * run_members_, (s + 1) * run_members_), ascending by (offset, id). Identities inserted
  // since then wait in pending_, 2^b offsets each, until the next query merges them.
  uint32_t run_members_ = 0;
  std::vector<uint16_t> run_offsets_;
  std::vector<uint32_t> run_ids_;
  std::vector<uint16_t> pending_;
};

}  // namespace quorvane::hv
