// A store for tests whose writes fail on purpose: it forwards to an in-process store and refuses
// the mutable views, or the commits of the mutable views, whose numbers (from 1, counted over
// the store's life) are listed, as a store whose disk fails part way through a run of writes.
#pragma once

#include <memory>
#include <set>

#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory::testing {

class RefusingStore final : public Substrate {
 public:
  explicit RefusingStore(std::shared_ptr<InMemorySubstrate> s) : s_(std::move(s)) {}

  // Unavailable "view refused": new_mutable_view of a number in refused_views.
  // Unavailable "commit refused": the commit of a view of a number in refused_commits, which
  // then writes nothing (its staging is dropped with it).
  std::set<int> refused_views;
  std::set<int> refused_commits;
  int mutable_views = 0;

  SparseOpAccess sparse_op() override { return s_->sparse_op(); }
  void reseed(uint64_t high, uint64_t low) override { s_->reseed(high, low); }
  Result<std::unique_ptr<SubstrateView>> new_view(std::optional<int32_t> ttl) override { return s_->new_view(ttl); }
  Result<std::unique_ptr<MutableSubstrateView>> new_mutable_view(std::optional<int32_t> ttl) override {
    const int number = ++mutable_views;
    if (refused_views.contains(number)) return hv::HvError(hv::StatusCode::Unavailable, "view refused");
    std::unique_ptr<MutableSubstrateView> view = QV_TRY(s_->new_mutable_view(ttl));
    if (!refused_commits.contains(number)) return view;
    return std::unique_ptr<MutableSubstrateView>(std::make_unique<CommitRefusingView>(std::move(view)));
  }
  const SubstrateIndex* index() const override { return s_->index(); }
  std::shared_ptr<const SubstrateIndex> index_arc() const override { return s_->index_arc(); }
  Status close() override { return s_->close(); }

 private:
  // Answers and stages as the view it holds, which hears all the item-cell rule tells a view (so
  // that it tells the rule's writes from raw ones as it would alone); its commit fails.
  class CommitRefusingView final : public MutableSubstrateView {
   public:
    explicit CommitRefusingView(std::unique_ptr<MutableSubstrateView> v)
        : MutableSubstrateView(v->reads_items_with_get()), v_(std::move(v)) {}
    std::optional<int32_t> ttl() const override { return v_->ttl(); }
    bool key_exists(base::ByteView key) const override { return v_->key_exists(key); }
    Result<std::optional<base::Bytes>> get(base::ByteView key) const override { return v_->get(key); }
    Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override {
      return v_->scan_prefix(matcher, sink);
    }
    Model model() const override { return v_->model(); }
    const SubstrateIndex* index() const override { return v_->index(); }
    std::optional<StagedItem> staged_item(const ItemMemoryKey& address) const override {
      return v_->staged_item(address);
    }
    bool stages_items_apart() const override { return v_->stages_items_apart(); }
    Status read_at_once(absl::FunctionRef<Status(ReadCell)> reads) const override { return v_->read_at_once(reads); }
    Status scan_items(const KeyMatcher& matcher, ScanSink& sink) const override { return v_->scan_items(matcher, sink); }
    Status set(base::ByteView key, base::ByteView value, int64_t expires_at) override {
      return v_->set(key, value, expires_at);
    }
    Status del(const KeyMatcher& matcher) override { return v_->del(matcher); }
    Status commit() override { return hv::HvError(hv::StatusCode::Unavailable, "commit refused"); }
    void note_short_item(uint64_t domain_id, uint64_t pod_seed, std::optional<base::ByteView> staged_at) override {
      v_->note_short_item(domain_id, pod_seed, staged_at);
    }
    void staging_short_item(const ItemMemoryKey* address) override { v_->staging_short_item(address); }

   private:
    std::unique_ptr<MutableSubstrateView> v_;
  };

  std::shared_ptr<InMemorySubstrate> s_;
};

}  // namespace quorvane::memory::testing
