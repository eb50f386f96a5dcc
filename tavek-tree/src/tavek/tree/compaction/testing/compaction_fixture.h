// Test helper of the compaction suites: Versions built by hand from tables with chosen ids,
// key ranges, sizes and creation times, written into a tree folder of an in-memory file
// system.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/choice.h"
#include "tavek/tree/compaction/options.h"
#include "tavek/tree/compaction/state.h"
#include "tavek/tree/compaction/strategy.h"
#include "tavek/tree/super_version.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/version/testing/version_fixture.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::compaction::testing {

using version::testing::TableSetup;
using version::testing::TreeFolder;

// A table of `size` bytes ("file_size") holding the keys min and max.
inline TableSetup sized(uint64_t id, std::string min, std::string max, uint64_t size) {
  TableSetup s;
  s.id = id;
  s.min = std::move(min);
  s.max = std::move(max);
  s.file_size = size;
  return s;
}

// Runs of one level, front run first, each run's tables in key order.
using LevelSetup = std::vector<std::vector<TableSetup>>;

class VersionBuilder {
 public:
  // The Version holding `levels` (L0 first; missing levels are empty) and `blob_files`.
  version::Version build(std::vector<LevelSetup> levels, std::vector<vlog::BlobFile> blob_files = {}) {
    levels.resize(version::Version::kLevelCount);
    std::vector<version::Level> out;
    for (const LevelSetup& level : levels) {
      std::vector<version::Run> runs;
      for (const std::vector<TableSetup>& run : level) {
        std::vector<table::Table> tables;
        for (const TableSetup& t : run) tables.push_back(folder.table(t));
        runs.emplace_back(std::move(tables));
      }
      out.emplace_back(std::move(runs));
    }
    vlog::BlobFileMap map;
    for (vlog::BlobFile& f : blob_files) map.emplace(f.id(), std::move(f));
    return version::Version::from_levels(next_id_++, version::TreeType::Standard, std::move(out), std::move(map),
                                         {});
  }

  TreeFolder folder;

 private:
  uint64_t next_id_ = 0;
};

// "key@seqno:type=value" of every entry of the table (the value only for Value entries).
inline std::string contents(const table::Table& t) {
  std::string out;
  table::TableRange r = t.range({}, {});
  for (;;) {
    ItemStep step = r.next();
    if (!step.ok()) return "error " + step.error().debug();
    if (!*step) return out;
    const InternalValue& v = **step;
    if (!out.empty()) out += " ";
    out += fmt::format("{}@{}:{}", v.user_key().chars(), v.seqno(), debug_name(v.value_type()));
    if (v.value_type() == ValueType::Value) out += "=" + std::string(v.value.chars());
  }
}

// The names in "/tree/tables", sorted.
inline std::vector<std::string> table_files(TreeFolder& folder) {
  std::vector<std::string> out;
  const std::vector<base::fs::DirEntry> entries = folder.fs.list_dir("/tree/tables").value();
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The events of the compaction worker, as CaptureEvents::of gives them, with each duration
// written as "{d}".
inline std::vector<std::string> worker_events(const CaptureEvents& events) {
  static const std::regex duration(" in [0-9.]+(ns|µs|ms|s)$");
  std::vector<std::string> out;
  for (const std::string& e : events.of("tavek_tree::compaction::worker"))
    out.push_back(std::regex_replace(e, duration, " in {d}"));
  return out;
}

// A strategy that always answers the same choice.
class FixedChoice final : public CompactionStrategy {
 public:
  explicit FixedChoice(Choice choice) : choice_(std::move(choice)) {}
  std::string_view get_name() const override { return "FixedChoice"; }
  StrategyConfig get_config() const override { return {}; }
  Choice choose(const version::Version&, const Config&, const CompactionState&) const override { return choice_; }

 private:
  Choice choice_;
};

// What one compaction step works on, as a tree would hand it over, around a Version built by
// hand in the folder "/tree": the Version persisted, a history of it, the counters (seqnos,
// table and blob file ids from 100), the compaction state and the stop signal.
class WorkerEnv {
 public:
  WorkerEnv() { config_ = std::make_shared<Config>(base_config()); }

  // The configuration "/tree" with this environment's counters and cache.
  Config base_config() const { return Config("/tree", seqno, visible_seqno).block_cache(folder.cache); }
  void set_config(Config c) { config_ = std::make_shared<Config>(std::move(c)); }
  const Config& config() const { return *config_; }

  // Persists `v` and starts the history with it.
  void install(const version::Version& v) {
    QV_CHECK(v.persist(folder.fs, "/tree").ok(), "persist");
    history = std::make_shared<PoisonRwLock<SuperVersions>>(v);
  }

  CompactionOptions options(std::shared_ptr<const CompactionStrategy> strategy, uint64_t watermark = 0) {
    CompactionOptions o;
    o.fs = &folder.fs;
    o.seqno = seqno;
    o.visible_seqno = visible_seqno;
    o.table_ids = table_ids;
    o.blob_file_ids = blob_file_ids;
    o.config = config_;
    o.version_history = history;
    o.compaction_state = state;
    o.strategy = std::move(strategy);
    o.stop_signal = stop;
    o.tree_id = 7;
    o.mvcc_gc_watermark = watermark;
    return o;
  }
  CompactionOptions options(Choice choice, uint64_t watermark = 0) {
    return options(std::make_shared<FixedChoice>(std::move(choice)), watermark);
  }

  version::Version current() { return history->read()->newest().version; }
  version::TableIdSet hidden() { return state->lock()->hidden_set; }

  TreeFolder folder;
  SequenceNumberCounter seqno{100};
  SequenceNumberCounter visible_seqno{100};
  SequenceNumberCounter table_ids{100};
  SequenceNumberCounter blob_file_ids{100};
  std::shared_ptr<PoisonRwLock<SuperVersions>> history;
  std::shared_ptr<PoisonMutex<CompactionState>> state = std::make_shared<PoisonMutex<CompactionState>>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<const Config> config_;
};

inline CompactionState hiding(std::initializer_list<uint64_t> ids) { return CompactionState{version::TableIdSet(ids)}; }

}  // namespace tavek::tree::compaction::testing
