// PostingIndex: the inverted index of a learner pool, from ON-bit positions to the ids of the
// member identities whose bit is ON there. One query (`max_overlap`) counts, for every member,
// the segments its identity shares with an address, touching only the postings of the
// address's 2^b positions.
//
// Ids are handed out in insertion order from 0. Each identity has exactly one ON position per
// segment, so an index of n members holds n * 2^b postings. Inserted identities wait as plain
// offsets until the next query lays them out; two layouts, one behaviour:
//   dense   (models 1 and 2): every position's ids in one contiguous list, in insertion order,
//           found through a table of 2^(2b) + 1 list starts (65,537 or 1,048,577); ids are
//           16-bit while there are at most 65,536 members;
//   sparse  (models 3 to 5): only occupied positions, kept per segment as a run of offsets
//           sorted with their ids; a lookup starts where a uniform offset would sit.
//
// Counts are one dense array of the latest query, cleared when the next query starts, so a
// query is a run of increments over contiguous lists and no per-member stamp is read. Counts are
// 32-bit: a model-5 address can agree with an identity in all 65,536 segments. The epoch counts
// queries (wrapping from 2^32 - 1 to 1). Inserts and queries need exclusive access; the reads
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
  // Every member's count in the current epoch, indexed by id (all 0 before the first query).
  // Valid until the next query or insert.
  std::span<const uint32_t> counts() const { return counts_; }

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
  bool dense() const { return bits_ <= 10; }
  // Lays out the identities inserted since the last query.
  void seal_lists();
  template <typename Id>
  std::vector<Id> seal_lists_as();
  void seal_runs();
  // Calls f(t, k, offset) for the pending identities in segments first + t, t below `tile`,
  // k counted from laid_out_.
  template <typename F>
  void for_each_pending(uint32_t first, uint32_t tile, F&& f) const;

  Model model_;
  uint32_t bits_;  // b
  uint32_t next_id_ = 0;
  uint32_t epoch_ = 0;
  std::vector<uint32_t> counts_;  // one per member, the latest query's

  // Dense: the ids of position p are ids[list_start_[p] .. list_start_[p + 1]), ascending
  // (insertion order), in list_ids16_ while every id fits 16 bits, else in list_ids32_. All
  // are empty until the first query.
  std::vector<uint32_t> list_start_;
  std::vector<uint16_t> list_ids16_;
  std::vector<uint32_t> list_ids32_;

  // Sparse: the sorted runs hold run_members_ identities; segment s owns entries
  // [s * run_members_, (s + 1) * run_members_), ascending by (offset, id).
  uint32_t run_members_ = 0;
  std::vector<uint16_t> run_offsets_;
  std::vector<uint32_t> run_ids_;

  // Both: the identities inserted since the last query (ids laid_out_ and on), until the next
  // query lays them out. In blocks of kPendingBlock identities, segment-major inside a block,
  // so that an insert writes within one block and a segment's offsets are read a run per block:
  // identity k (from laid_out_) in segment s is at
  //   pending_[(k / kPendingBlock) * (kPendingBlock << b) + s * kPendingBlock + k % kPendingBlock].
  static constexpr uint32_t kPendingBlock = 64;
  // Segments laid out together by one pass over the pending blocks.
  static constexpr uint32_t kSealTile = 16;
  uint32_t laid_out_ = 0;
  std::vector<uint16_t> pending_;
};

}  // namespace quorvane::hv
