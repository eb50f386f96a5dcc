#include "quorvane/memory/view_holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/coroutine.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorvane::memory {
namespace {

using testing::bytes;

// The threads on which selections' frames were unwound.
struct Unwinds {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  int on(std::thread::id t) {
    std::lock_guard<std::mutex> hold(mu);
    return int(std::count(threads.begin(), threads.end(), t));
  }
  int total() {
    std::lock_guard<std::mutex> hold(mu);
    return int(threads.size());
  }
};

// Suspends its selection at every cell, as a lazy iteration's sink does.
class SuspendingSink final : public ScanSink {
 public:
  explicit SuspendingSink(base::Coroutine::Suspender& s) : s_(s) {}
  bool wants_values() const override { return false; }
  Status visit(ScanEntry) override {
    s_.suspend();
    return {};
  }

 private:
  base::Coroutine::Suspender& s_;
};

// A selection over `view` as a selector iterator runs one: a scan with a share of the view,
// suspended in its sink; its frames record where they unwind.
std::unique_ptr<base::Coroutine> scan_selection(std::shared_ptr<const SubstrateView> view,
                                                std::shared_ptr<Unwinds> unwinds) {
  auto selection = std::make_unique<base::Coroutine>(
      64 * 1024, [view = std::move(view), unwinds = std::move(unwinds)](base::Coroutine::Suspender& s) {
        struct Recorder {
          Unwinds& u;
          ~Recorder() {
            std::lock_guard<std::mutex> hold(u.mu);
            u.threads.push_back(std::this_thread::get_id());
          }
        } recorder{*unwinds};
        SuspendingSink sink(s);
        (void)view->scan_prefix(KeyPrefix(bytes("k")), sink);
      });
  {
    // What the frames of a selection kept for good allocate is referred to from its stack
    // alone, which the leak checker does not scan.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    EXPECT_TRUE(selection->resume());  // suspended at the first cell
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  return selection;
}

template <typename F>
void on_another_thread(F f) {
  std::thread(f).join();
}

// What happens to the view or to one of two selections over it (A, B).
enum class Step {
  kViewGoes,        // the view's share and hold let go, on the owner thread
  kViewAbandoned,   // the view's hold abandoned on another thread, its share never released
  kAGoes,           // A's selection unwound and its hold released, on the owner thread
  kAAbandoned,      // A's hold abandoned on another thread with its selection
  kBGoes,
  kBAbandoned,
  kOwnerCommits,    // the owner unwinds what was abandoned, then commits the staging
};

struct Case {
  const char* name;
  bool mutable_view;
  std::vector<Step> steps;
  std::vector<bool> locked_after;  // whether the store refuses a mutable view after each step
  int unwound_here;                // selections unwound on the owner thread; the rest are kept
  bool committed;
};

class ViewHoldersOrders : public ::testing::TestWithParam<Case> {};

TEST_P(ViewHoldersOrders, LockBackOnceNoHolderIsLeftSelectionsUnwoundOnlyOnTheOwnerThread) {
  const Case& c = GetParam();
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  testing::put_cells(store, {{"k1", "1", 0}, {"k2", "2", 0}});
  std::shared_ptr<SubstrateView> view;
  if (c.mutable_view) {
    std::shared_ptr<MutableSubstrateView> w = testing::write_view(store);
    ASSERT_TRUE(w->set(bytes("staged"), bytes("3"), 0).ok());
    view = std::move(w);
  } else {
    view = testing::read_view(store);
  }
  ViewHold view_hold = ViewHold::first(view);
  auto unwinds = std::make_shared<Unwinds>();
  struct Selection {
    ViewHold hold;
    std::unique_ptr<base::Coroutine> coroutine;
  };
  auto uses = [&](Step goes, Step abandoned) {
    return std::find(c.steps.begin(), c.steps.end(), goes) != c.steps.end() ||
           std::find(c.steps.begin(), c.steps.end(), abandoned) != c.steps.end();
  };
  Selection a, b;
  if (uses(Step::kAGoes, Step::kAAbandoned)) a = {view_hold.another(), scan_selection(view, unwinds)};
  if (uses(Step::kBGoes, Step::kBAbandoned)) b = {view_hold.another(), scan_selection(view, unwinds)};
  if (c.mutable_view) {
    EXPECT_EQ(static_cast<MutableSubstrateView&>(*view).commit().error().message, "view is being scanned");
  }
  std::vector<std::shared_ptr<SubstrateView>> never_released;

  auto goes = [](Selection& s) {
    s.coroutine.reset();
    s.hold.release();
  };
  auto abandoned = [](Selection& s) { on_another_thread([&] { s.hold.abandon(std::move(s.coroutine)); }); };
  ASSERT_EQ(c.steps.size(), c.locked_after.size());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    switch (c.steps[i]) {
      case Step::kViewGoes:
        view.reset();
        view_hold.release();
        break;
      case Step::kViewAbandoned:
        never_released.push_back(std::move(view));
        on_another_thread([&] { view_hold.abandon(nullptr); });
        break;
      case Step::kAGoes: goes(a); break;
      case Step::kAAbandoned: abandoned(a); break;
      case Step::kBGoes: goes(b); break;
      case Step::kBAbandoned: abandoned(b); break;
      case Step::kOwnerCommits:
        view_hold.unwind_abandoned();
        EXPECT_TRUE(static_cast<MutableSubstrateView&>(*view).commit().ok());
        break;
    }
    EXPECT_EQ(!store.new_mutable_view(std::nullopt).ok(), c.locked_after[i]) << "after step " << i;
  }

  // Nothing unwinds later either: an abandoned selection kept is kept for good.
  view_hold.unwind_abandoned();
  EXPECT_EQ(unwinds->on(std::this_thread::get_id()), c.unwound_here);
  EXPECT_EQ(unwinds->total(), c.unwound_here);
  auto r = testing::read_view(store);
  EXPECT_EQ(r->key_exists(bytes("staged")), c.committed);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Orders, ViewHoldersOrders,
    ::testing::Values(
        Case{"SelectionAbandonedThenViewGoes", true, {S::kAAbandoned, S::kViewGoes}, {true, false}, 1, false},
        Case{"SelectionAbandonedThenTheOwnerCommits", true, {S::kAAbandoned, S::kOwnerCommits, S::kViewGoes},
             {true, true, false}, 1, true},
        Case{"ViewGoesThenSelectionAbandoned", true, {S::kViewGoes, S::kAAbandoned}, {true, false}, 0, false},
        Case{"ReadViewGoesThenSelectionAbandoned", false, {S::kViewGoes, S::kAAbandoned}, {true, false}, 0, false},
        Case{"OneAbandonedViewGoesOtherGoesHere", true, {S::kAAbandoned, S::kViewGoes, S::kBGoes},
             {true, true, false}, 2, false},
        Case{"ViewGoesOneAbandonedOtherGoesHere", false, {S::kViewGoes, S::kAAbandoned, S::kBGoes},
             {true, true, false}, 2, false},
        Case{"ViewGoesBothAbandoned", true, {S::kViewGoes, S::kAAbandoned, S::kBAbandoned}, {true, true, false}, 0,
             false},
        Case{"ViewAbandonedThenSelectionGoesHere", true, {S::kViewAbandoned, S::kAGoes}, {true, false}, 1, false},
        Case{"ViewAbandonedThenSelectionAbandoned", false, {S::kViewAbandoned, S::kAAbandoned}, {true, false}, 0,
             false},
        Case{"SelectionGoesHereThenViewAbandoned", true, {S::kAGoes, S::kViewAbandoned}, {true, false}, 1, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An embedded view holds no lock: what was abandoned after its last holder went is unwound at
// the owner thread's next call, and never on another thread.
TEST(ViewHolders, EmbeddedSelectionsAbandonedLastUnwindOnTheOwnerThread) {
  tavek::testing::TestStore db;
  {
    auto w = db.writer();
    ASSERT_TRUE(w->set(bytes("k1"), bytes("1"), 0).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto unwinds = std::make_shared<Unwinds>();
  std::shared_ptr<SubstrateView> view = db.reader();
  ViewHold view_hold = ViewHold::first(view);
  ViewHold a = view_hold.another();
  std::unique_ptr<base::Coroutine> selection = scan_selection(view, unwinds);
  view.reset();
  view_hold.release();
  on_another_thread([&] {
    a.abandon(std::move(selection));
    a.unwind_abandoned();  // not the owner thread: nothing
  });
  EXPECT_EQ(unwinds->total(), 0);
  view_hold.unwind_abandoned();
  EXPECT_EQ(unwinds->on(std::this_thread::get_id()), 1);
  EXPECT_EQ(unwinds->total(), 1);
}

// When an embedded view's holders all go on another thread, no hold is left on the owner
// thread to unwind what was abandoned: the selection is kept, never unwound, and with its share
// of the view the store's keyspaces, so the folder stays locked after the store is closed.
TEST(ViewHolders, EmbeddedSelectionsWithNoHoldLeftOnTheOwnerThreadAreKeptWithTheFolderLocked) {
  static auto* db = new tavek::testing::TestStore();  // the kept selection refers to it for good
  {
    auto w = db->writer();
    ASSERT_TRUE(w->set(bytes("k1"), bytes("1"), 0).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto unwinds = std::make_shared<Unwinds>();
  std::shared_ptr<SubstrateView> view = db->reader();
  ViewHold view_hold = ViewHold::first(view);
  ViewHold a = view_hold.another();
  std::unique_ptr<base::Coroutine> selection = scan_selection(view, unwinds);
  view.reset();
  // As a view object and its iterator released there: both holds abandoned, then let go of.
  std::thread([view_hold = std::move(view_hold), a = std::move(a), selection = std::move(selection)]() mutable {
    a.abandon(std::move(selection));
    view_hold.abandon(nullptr);
  }).join();
  EXPECT_EQ(unwinds->total(), 0);
  db->close();
  EXPECT_FALSE(tavek::testing::lock_is_free(db->fs, "/db"));
  EXPECT_EQ(unwinds->total(), 0);
}

// A hold abandoned twice, or released after it was abandoned, counts once; a selection handed
// to a hold that holds nothing is kept, never unwound on the calling thread.
TEST(ViewHolders, EachHoldCountsOnce) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  testing::put_cells(store, {{"k1", "1", 0}});
  std::shared_ptr<SubstrateView> view = testing::read_view(store);
  ViewHold view_hold = ViewHold::first(view);
  ViewHold a = view_hold.another();
  auto unwinds = std::make_shared<Unwinds>();
  on_another_thread([&] {
    a.abandon(nullptr);
    a.abandon(scan_selection(view, unwinds));
  });
  a.release();
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(view_hold.held());
  EXPECT_FALSE(store.new_mutable_view(std::nullopt).ok());  // the view's own hold is left
  ViewHold moved = std::move(view_hold);
  EXPECT_FALSE(view_hold.held());
  view_hold.release();
  EXPECT_FALSE(store.new_mutable_view(std::nullopt).ok());
  moved.release();
  EXPECT_TRUE(store.new_mutable_view(std::nullopt).ok());  // given back while `view` is held
  EXPECT_EQ(unwinds->total(), 0);
}

}  // namespace
}  // namespace quorvane::memory
