#include "tavek/tree/compaction/leveled.h"

#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/saturate.h"
#include "base/stop.h"
#include "tavek/tree/version/run_overlap.h"

namespace tavek::tree::compaction {

using table::Table;
using version::KeyRange;
using version::Level;
using version::Run;
using version::TableIdSet;

namespace {

constexpr size_t kLevels = version::Version::kLevelCount;
constexpr size_t kLastLevel = kLevels - 1;
// Outranks every ordinary score: an over-full level whose next level is empty moves down
// before anything else.
constexpr double kEmptyNextLevelScore = 99.99;
// The merge search looks at no window of the next level larger than this many target sizes.
constexpr uint64_t kMergeSearchTargets = 50;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

bool is_hidden(const TableIdSet& hidden, std::span<const Table> tables) {
  if (hidden.empty()) return false;
  for (const Table& t : tables)
    if (hidden.contains(t.id())) return true;
  return false;
}

bool is_hidden(const TableIdSet& hidden, const Level& level) {
  for (const Run& run : level.runs())
    if (is_hidden(hidden, run.tables())) return true;
  return false;
}

// The file sizes of the level's tables that no running compaction has claimed.
uint64_t level_bytes(const Level& level, const TableIdSet& hidden) {
  uint64_t sum = 0;
  for (const Run& run : level.runs())
    for (const Table& t : run.tables())
      if (!hidden.contains(t.id())) sum += t.meta().file_size;
  return sum;
}

bool disjoint(const KeyRange& a, const KeyRange& b) { return a.max < b.min || a.min > b.max; }

KeyRange window_range(std::span<const Table> window) { return {window.front().meta().key_min, window.back().meta().key_max}; }

// Prefix sums over one run, so that every window's bytes and hidden count are one subtraction.
struct RunSums {
  RunSums(const Run& run, const TableIdSet& hidden) : bytes(run.size() + 1, 0), hidden_count(run.size() + 1, 0) {
    for (size_t i = 0; i < run.size(); ++i) {
      bytes[i + 1] = bytes[i] + run[i].meta().file_size;
      hidden_count[i + 1] = hidden_count[i] + (hidden.contains(run[i].id()) ? 1 : 0);
    }
  }
  uint64_t bytes_of(size_t begin, size_t end) const { return bytes[end] - bytes[begin]; }
  bool any_hidden(size_t begin, size_t end) const { return hidden_count[end] != hidden_count[begin]; }

  std::vector<uint64_t> bytes;
  std::vector<size_t> hidden_count;
};

struct MergeCandidate {
  uint64_t cost;
  std::span<const Table> window;     // of the next level's run
  std::span<const Table> contained;  // of the current run
};

// Windows of the next level's run, shortest first and leftmost first, each with the tables of
// the current run it contains; the cheapest by bytes wins, an equal cost keeping the earlier
// window. The search ends at the first window above 50 target sizes.
std::optional<MergeCandidate> cheapest_merge(const Run& current, const Run& next, const TableIdSet& hidden,
                                             uint64_t target_size) {
  const RunSums next_sums(next, hidden);
  const RunSums current_sums(current, hidden);
  const uint64_t search_limit = saturating_mul(kMergeSearchTargets, target_size);
  const std::span<const Table> tables = next.tables();
  std::optional<MergeCandidate> best;
  for (size_t k = 1; k <= tables.size(); ++k) {
    for (size_t start = 0; start + k <= tables.size(); ++start) {
      const uint64_t window_bytes = next_sums.bytes_of(start, start + k);
      if (window_bytes > search_limit) return best;
      if (next_sums.any_hidden(start, start + k)) continue;
      const std::span<const Table> window = tables.subspan(start, k);
      const std::span<const Table> contained = current.get_contained(window_range(window));
      if (contained.empty()) continue;
      const size_t begin = size_t(contained.data() - current.tables().data());
      const size_t end = begin + contained.size();
      const uint64_t contained_bytes = current_sums.bytes_of(begin, end);
      if (contained_bytes == 0 || current_sums.any_hidden(begin, end)) continue;
      const uint64_t cost = contained_bytes + window_bytes;
      if (!best || cost < best->cost) best = MergeCandidate{cost, window, contained};
    }
  }
  return best;
}

}  // namespace

LeveledCompaction LeveledCompaction::with_level_ratio_policy(std::vector<float> ratios) && {
  QV_CHECK(ratios.size() <= kMaxRatios, "level_ratio_policy holds at most 255 ratios");
  ratios_ = std::move(ratios);
  return std::move(*this);
}

LeveledCompaction LeveledCompaction::with_l0_threshold(uint8_t n) && {
  l0_threshold_ = n;
  return std::move(*this);
}

LeveledCompaction LeveledCompaction::with_target_size(uint64_t bytes) && {
  target_size_ = bytes;
  return std::move(*this);
}

uint64_t LeveledCompaction::level_target_size(uint8_t n) const {
  QV_CHECK(n != 0, "level_target_size does not apply to L0");
  const uint64_t l1 = saturating_mul(l0_threshold_, target_size_);
  if (n == 1) return l1;
  float f = float(l1);
  for (size_t i = 0; i + 2 <= n; ++i) {
    const float ratio = ratios_.empty() ? 10.0f : ratios_[std::min(i, ratios_.size() - 1)];
    f *= ratio;
  }
  return base::saturating_u64(double(f));
}

std::string_view LeveledCompaction::get_name() const { return "LeveledCompaction"; }

StrategyConfig LeveledCompaction::get_config() const {
  base::Bytes ratios(1 + 4 * ratios_.size());
  ratios[0] = uint8_t(ratios_.size());
  for (size_t i = 0; i < ratios_.size(); ++i) base::store_le32(&ratios[1 + 4 * i], std::bit_cast<uint32_t>(ratios_[i]));
  return {
      {config_text("leveled_l0_threshold"), base::Bytes{l0_threshold_}},
      {config_text("leveled_target_size"), config_u64(target_size_)},
      {config_text("leveled_level_ratio_policy"), std::move(ratios)},
  };
}

Choice LeveledCompaction::choose(const version::Version& version, const Config&, const CompactionState& state) const {
  QV_CHECK(version.levels().size() == kLevels, "should have exactly 7 levels");
  const TableIdSet& hidden = state.hidden_set;
  const Level& l0 = version.level(0);
  auto input = [&](TableIdSet ids, size_t dest, size_t canonical) {
    return CompactionInput{std::move(ids), uint8_t(dest), uint8_t(canonical), target_size_};
  };

  // A lone L0 run over an empty middle goes straight to the last level when it does not meet
  // the data there; hidden tables do not stop this move.
  bool middle_empty = true;
  for (size_t i = 1; i < kLastLevel; ++i) middle_empty = middle_empty && version.level(i).empty();
  if (l0.run_count() == 1 && middle_empty) {
    const Level& last = version.level(kLastLevel);
    if (last.empty() || disjoint(last.aggregate_key_range(), l0.aggregate_key_range()))
      return Choice::Move{input(version::leveled_collect_ids(l0), kLastLevel, 1)};
  }

  // The dynamic base level: the first non-empty level below L0, opened one level higher once
  // every non-empty level exceeds its target.
  size_t l1_index = kLastLevel;
  bool any_below = false;
  for (size_t i = 1; i < kLevels; ++i) {
    if (version.level(i).empty()) continue;
    if (!any_below) l1_index = i;
    any_below = true;
  }
  size_t shift = l1_index - 1;
  if (l1_index > 1 && any_below) {
    bool all_over = true;
    for (size_t i = 1; i < kLevels && all_over; ++i) {
      const Level& level = version.level(i);
      if (!level.empty()) all_over = level_bytes(level, hidden) > level_target_size(uint8_t(i - shift));
    }
    if (all_over) --l1_index, --shift;
  }
  const Level& base = version.level(l1_index);

  // A lone L0 run that overlaps nothing in canonical L1 joins it without being rewritten.
  if (l0.run_count() == 1 && !is_hidden(hidden, l0) && base.run_count() == 1 && !is_hidden(hidden, base) &&
      version::overlap_count(base.runs()[0].tables(), l0.aggregate_key_range()) == 0)
    return Choice::Move{input(version::leveled_collect_ids(l0), l1_index, 1)};

  std::array<double, kLevels> scores{};
  if (const size_t n = l0.table_count(); n >= l0_threshold_) scores[0] = double(n) / double(l0_threshold_);
  for (size_t i = 1; i < kLevels; ++i) {
    const Level& level = version.level(i);
    if (level.empty()) continue;
    const uint64_t target = level_target_size(uint8_t(i - shift));
    const uint64_t bytes = level_bytes(level, hidden);
    if (bytes > target) {
      scores[i] = double(bytes) / double(target);
      if (i + 1 < kLevels && version.level(i + 1).empty()) scores[i] = kEmptyNextLevelScore;
    }
  }
  scores[kLastLevel] = 0.0;

  // The highest score wins, the deeper level on a tie; NaN never wins.
  std::optional<size_t> picked;
  for (size_t i = 0; i < kLevels; ++i) {
    if (std::isnan(scores[i])) continue;
    if (!picked || scores[i] >= scores[*picked]) picked = i;
  }
  if (!picked || !(scores[*picked] > 0.0) || scores[*picked] < 1.0) return Choice::DoNothing{};

  if (*picked == 0) {
    if (is_hidden(hidden, l0) || is_hidden(hidden, base)) return Choice::DoNothing{};
    TableIdSet ids = version::leveled_collect_ids(l0);
    const KeyRange l0_range = l0.aggregate_key_range();
    bool overlaps = false;
    for (const Run& run : base.runs()) {
      const version::OverlapWindow w = run.range_overlap_indexes(l0_range);
      ids.extend_from_tables(run.tables().subspan(w.begin, w.size()));
      overlaps = overlaps || !w.empty();
    }
    CompactionInput in = input(std::move(ids), l1_index, 1);
    if (!overlaps && l0.run_count() == 1) return Choice::Move{std::move(in)};
    return Choice::Merge{std::move(in)};
  }

  const size_t level_index = *picked;
  const Level& level = version.level(level_index);
  QV_CHECK(!level.empty(), "should have exactly one run");
  const Run& current = level.runs()[0];
  QV_CHECK(!current.empty(), "run should never be empty");
  const size_t next = level_index + 1;
  const Run* next_run = version.level(next).empty() ? nullptr : &version.level(next).runs()[0];
  const size_t canonical = uint8_t(next - shift);

  // Longest windows first, leftmost first: a window that overlaps nothing below moves as is
  // (merged instead when other runs of its level could overlap it).
  for (size_t k = current.size(); k >= 1; --k) {
    version::TableWindows windows(current.tables(), k);
    if (auto window = version::find_movable_window(hidden, next_run, windows)) {
      TableIdSet ids;
      ids.extend_from_tables(*window);
      CompactionInput in = input(std::move(ids), next, canonical);
      if (level.run_count() == 1) return Choice::Move{std::move(in)};
      return Choice::Merge{std::move(in)};
    }
  }
  if (!next_run) return Choice::DoNothing{};

  const std::optional<MergeCandidate> best = cheapest_merge(current, *next_run, hidden, target_size_);
  if (!best) return Choice::DoNothing{};
  TableIdSet ids;
  ids.extend_from_tables(best->window);
  ids.extend_from_tables(best->contained);
  return Choice::Merge{input(std::move(ids), next, canonical)};
}

}  // namespace tavek::tree::compaction
