/*
 * Serves repeated scans of one posting prefix from memory, merged with the view's staged writes. A
 * scan looks the prefix up under the shared lock, reads the stored cells without the lock on a
 * miss, and replays the list through the merged scan as if it were stored cells. Commits and fills
 * meet only through the counter word and the map's write lock.
 */
#include "quorvane/memory/tavek/posting_cache.h"

#include <mutex>

#include "base/stop.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/merged_scan.h"

namespace quorvane::memory::tavek {
namespace {

// Packs the bytes big-endian, so 38 69 00 00 00 01 becomes 0x386900000001; the fixed length keeps
// two prefixes from sharing a number.
uint64_t prefix_number(base::ByteView prefix) {
  QV_CHECK(prefix.size() == kPostingPrefixLength, "posting prefix of other than 6 bytes");
  uint64_t n = 0;
  for (uint8_t b : prefix) n = n << 8 | b;
  return n;
}

// A cached list read as stored cells: key = prefix + the id's 8 big-endian bytes, empty payload.
class ListCells final : public StoredCells {
 public:
  ListCells(base::ByteView prefix, const std::vector<Posting>& list) : list_(list) {
    std::copy(prefix.begin(), prefix.end(), key_);
  }
  Result<bool> next() override {
    // The first call stays on element 0, so key() and value() hold only after a call that returned
    // true.
    if (started_) ++at_;
    started_ = true;
    if (at_ >= list_.size()) return false;
    // Only the last 8 bytes change; the prefix copied in by the constructor stays.
    base::store_be64(key_ + kPostingPrefixLength, list_[at_].id);
    return true;
  }
  base::ByteView key() const override { return base::ByteView(key_, kIndexKeyLength); }
  ValueEnvelope value() const override { return ValueEnvelope{list_[at_].expiry, {}}; }

 private:
  const std::vector<Posting>& list_;
  size_t at_ = 0;
  bool started_ = false;
  uint8_t key_[kIndexKeyLength] = {};
};

}  // namespace

std::optional<Status> PostingCache::offer(base::ByteView prefix, const OpenStoredCells& open, const Staging& staging,
                                          const KeyMatcher& matcher, ScanSink& sink) {
  // This copy of the shared pointer keeps the list alive while it is served unlocked, even if a
  // commit erases the entry meanwhile.
  std::optional<PostingsRef> found;
  {
    std::shared_lock hold(mu_);
    if (auto it = entries_.find(prefix_number(prefix)); it != entries_.end()) found = it->second;
  }
  if (!found) {
    found = fill(prefix, open);
    if (!found) return std::nullopt;
  }
  if (*found == nullptr) return std::nullopt;
  return serve(prefix, **found, staging, matcher, sink);
}

std::optional<PostingCache::PostingsRef> PostingCache::fill(base::ByteView prefix, const OpenStoredCells& open) {
  const uint64_t before = commits_.load();
  PostingsRef result;
  {
    const std::unique_ptr<StoredCells> cells = open();
    auto list = std::make_shared<PostingList>();
    bool cacheable = true;
    while (true) {
      Result<bool> more = cells->next();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      const ValueEnvelope value = cells->value();
      if (cells->key().size() != kIndexKeyLength || !value.payload.empty()) {
        // One unfit cell rules out the whole prefix, since a Posting can hold neither another key
        // length nor a payload; result stays null.
        cacheable = false;
        break;
      }
      list->push_back(Posting{base::load_be64(cells->key().data() + kPostingPrefixLength), value.expiry});
    }
    if (cacheable) result = std::move(list);
  }
  if ((before & kInProgressMask) == 0) {
    std::unique_lock hold(mu_);
    // Comparing the whole word also catches a commit that began and ended during the read: 3 begun
    // becomes 4 begun with none in progress. The list is then returned but not stored.
    if (commits_.load() == before) entries_.insert_or_assign(prefix_number(prefix), result);
  }
  return result;
}

Status PostingCache::serve(base::ByteView prefix, const PostingList& list, const Staging& staging,
                           const KeyMatcher& matcher, ScanSink& sink) const {
  ListCells cells(prefix, list);
  return scan_merged(cells, staging, KeyspaceKind::Index, prefix, matcher, sink);
}

PostingCache::CommitScope::CommitScope(PostingCache& cache, std::set<std::string> touched)
    : cache_(cache), touched_(std::move(touched)) {
  for (const std::string& prefix : touched_) (void)prefix_number(base::as_bytes(prefix));
  cache_.commits_.fetch_add(kBegun + 1);
}

PostingCache::CommitScope::~CommitScope() {
  // An empty set skips the lock, but the commit still counts, so it keeps overlapping fills from
  // being stored.
  if (!touched_.empty()) {
    std::unique_lock hold(cache_.mu_);
    for (const std::string& prefix : touched_) cache_.entries_.erase(prefix_number(base::as_bytes(prefix)));
  }
  cache_.commits_.fetch_sub(1);
}

uint64_t PostingCache::generation() const {
  const uint64_t c = commits_.load();
  // The first commit's begin gives 2*1-1 = 1 and its end 2*1-0 = 2.
  return 2 * (c >> kInProgressBits) - (c & kInProgressMask);
}

PostingCache::EntryKind PostingCache::entry_kind(base::ByteView prefix) const {
  std::shared_lock hold(mu_);
  auto it = entries_.find(prefix_number(prefix));
  if (it == entries_.end()) return EntryKind::Absent;
  return it->second ? EntryKind::Postings : EntryKind::NotCacheable;
}

}  // namespace quorvane::memory::tavek
