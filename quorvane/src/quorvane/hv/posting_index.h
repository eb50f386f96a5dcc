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
//           sorted with their ids (16-bit while they fit); a lookup starts where a uniform
//           offset would sit.
//
// Counts are one dense array of the latest query, cleared when the next query starts, so a
// query is a run of increments over contiguous lists and no per-member stamp is read. They are
// as narrow as a count allows, 8-bit at model 1 and 16-bit above, so that they stay in the
// nearest cache; the one count that passes that width (2^b at models 1 and 5, an identity that
// agrees with the address in every segment) is kept in a list of its own. The epoch counts
// queries (wrapping from 2^32 - 1 to 1). Inserts and queries need exclusive access; the reads (`count`, `touched`,
// `members_at`, `members_below`, accessors) shared access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/large_array.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/rng.h"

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
  // The same for an identity given as its packed offsets (the model's packed size, or empty
  // for all offsets 0), so that a caller who draws them needs no core around them.
  // Stops: "model mismatch" for any other size; "posting index too large: ..." as insert.
  uint32_t insert_packed(base::ByteView packed);
  // Adds, under the next ids in order, the identity Sparkle(model, domain, pod, 1/1) of each
  // (domain id, pod seed) of `seeds` as drawn with the generator `hint`: what insert() of those
  // Sparkles adds. An empty dense index with a generator whose stream is read block by block
  // (Philox4x64) lays them out at once, drawing one tile of segments at a time, and never holds
  // the identities whole. Stops: "posting index too large: ..." as insert.
  void insert_drawn(RngHint hint, std::span<const std::pair<uint64_t, uint64_t>> seeds);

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
  // The members whose count in the current epoch is `level`, by ascending id (for level 0,
  // every member the latest query did not touch).
  std::vector<uint32_t> members_at(uint32_t level) const;
  // The members whose count in the current epoch is below `level`, grouped by count: those of
  // count t are ids[first[t] .. first[t + 1]), ascending, for t below `level`.
  struct Levels {
    std::vector<uint32_t> first;  // level + 1 entries
    std::vector<uint32_t> ids;
  };
  Levels members_below(uint32_t level) const;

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
  bool byte_counts() const { return bits_ == 8; }
  // Lays out the identities inserted since the last query.
  void seal();
  template <typename Id>
  LargeArray<Id> seal_lists_as();
  template <typename Id>
  LargeArray<Id> seal_runs_as();
  template <typename Id>
  LargeArray<Id> lay_out_drawn(std::span<const std::pair<uint64_t, uint64_t>> seeds);
  // Calls f(t, k, offset) for the pending identities in segments first + t, t below `tile`,
  // k counted from laid_out_.
  template <typename F>
  void for_each_pending(uint32_t first, uint32_t tile, F&& f) const;
  template <typename Count>
  uint32_t count_address(Count* counts);
  template <typename Count, typename Id>
  void count_lists(Count* counts, const Id* ids);
  template <typename Count, typename Id>
  void count_runs(Count* counts, const Id* ids);
  // Adds one to the count of `id`, in the address's last segment (`last`), where a count that
  // reached its width's top moves to full_ instead.
  template <typename Count>
  void add(Count* counts, uint32_t id, bool last);
  template <typename F>
  void for_each_count(F&& f) const;
  bool is_full(uint32_t id) const;

  Model model_;
  uint32_t bits_;  // b
  uint32_t next_id_ = 0;
  uint32_t epoch_ = 0;
  // One per member, the latest query's: counts8_ at model 1, counts16_ above. A member in
  // full_ (ascending) agrees in all 2^b segments where that does not fit the width; its entry
  // there holds the width's top.
  std::vector<uint8_t> counts8_;
  std::vector<uint16_t> counts16_;
  std::vector<uint32_t> full_;
  // The address of the current query, one offset per segment.
  std::vector<uint16_t> address_;

  // Ids of the laid-out postings, in ids16_ while every id fits 16 bits, else in ids32_.
  // Dense: the ids of position p are ids[list_start_[p] .. list_start_[p + 1]), ascending
  // (insertion order). Sparse: segment s owns entries [s * run_members_, (s + 1) *
  // run_members_) of run_offsets_ and of the ids, ascending by (offset, id). All are empty
  // until the first query.
  // The tables are large arrays: a query reads them at random places.
  LargeArray<uint16_t> ids16_;
  LargeArray<uint32_t> ids32_;
  LargeArray<uint32_t> list_start_;
  uint32_t run_members_ = 0;
  LargeArray<uint16_t> run_offsets_;

  // Both: the identities inserted since the last query (ids laid_out_ and on), until the next
  // query lays them out. In blocks of kPendingBlock identities, segment-major inside a block,
  // so that an insert writes within one block and a segment's offsets are read a run per block:
  // identity k (from laid_out_) in segment s is at
  //   pending_[(k / kPendingBlock) * (kPendingBlock << b) + s * kPendingBlock + k % kPendingBlock].
  static constexpr uint32_t kPendingBlock = 64;
  // Segments laid out together by one pass over the pending blocks.
  static constexpr uint32_t kSealTile = 16;
  uint32_t laid_out_ = 0;
  LargeArray<uint16_t> pending_;
};

}  // namespace quorvane::hv
