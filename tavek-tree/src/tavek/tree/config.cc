#include "tavek/tree/config.h"

#include "base/platform.h"
#include "base/stop.h"

namespace tavek::tree {

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> abs = base::platform::absolute_path(path);
  QV_CHECK(abs.has_value(), "should be absolute path");
  return *std::move(abs);
}

Config::Config()
    : path_(absolute_path(kDefaultPath)),
      block_cache_(cache::Cache::with_capacity_bytes(cache::Cache::kTreeCapacity)),
      descriptor_table_(cache::DescriptorTable::create(cache::DescriptorTable::kTreeCapacity)) {}

Config::Config(const std::filesystem::path& path, SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno)
    : Config() {
  path_ = absolute_path(path);
  seqno_ = std::move(seqno);
  visible_seqno_ = std::move(visible_seqno);
}

}  // namespace tavek::tree
