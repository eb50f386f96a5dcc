// Test helpers (tests only): streams of entries, and a table file taken apart with the block
// and archive readers alone (no table reader), so that writer tests can assert its sections,
// blocks and META bytes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/fs/reader.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/index_block.h"
#include "tavek/tree/table/meta_names.h"
#include "vxa/reader.h"

namespace tavek::tree {

struct TableFile {
  base::Bytes bytes;
  std::vector<vxa::TocEntry> sections;

  const vxa::TocEntry* section(std::string_view name) const {
    for (const auto& e : sections)
      if (e.name == name) return &e;
    return nullptr;
  }
  std::vector<std::string> section_names() const {
    std::vector<std::string> out;
    for (const auto& e : sections) out.push_back(e.name);
    return out;
  }
  base::ByteView section_bytes(std::string_view name) const {
    const vxa::TocEntry* e = section(name);
    QV_CHECK(e != nullptr, "no such section");
    return base::ByteView(bytes).subspan(e->pos, e->len);
  }
  // The framed block at `offset`, with its stored size (header included).
  std::pair<table::Block, uint64_t> block_at(uint64_t offset, CompressionType compression) const {
    base::fs::ByteReader r(base::ByteView(bytes).subspan(offset));
    table::Block b = table::Block::from_bytes(r, compression).value();
    const uint64_t size = table::BlockHeader::kSize + b.header.data_length;
    return {std::move(b), size};
  }
  // Every handle of the index block at `offset`.
  std::vector<table::KeyedBlockHandle> index_at(uint64_t offset, CompressionType compression) const {
    auto block = table::IndexBlock::open(block_at(offset, compression).first).value();
    auto it = block.iter();
    std::vector<table::KeyedBlockHandle> out;
    while (auto p = it->next()) out.push_back(it->materialize(*p));
    return out;
  }
  // The META block's (name, value) pairs, in block order.
  std::vector<std::pair<std::string, base::Bytes>> meta() const {
    auto block = table::DataBlock::open(block_at(section("meta")->pos, CompressionType::None).first).value();
    auto it = block.iter();
    std::vector<std::pair<std::string, base::Bytes>> out;
    while (auto p = it.next()) {
      InternalValue v = it.materialize(*p);
      out.emplace_back(std::string(v.user_key().chars()), base::Bytes(v.value.view().begin(), v.value.view().end()));
    }
    return out;
  }
  std::optional<base::Bytes> meta_value(std::string_view name) const {
    for (auto& [n, v] : meta())
      if (n == name) return v;
    return std::nullopt;
  }
  uint64_t meta_u64(std::string_view name) const {
    auto v = meta_value(name);
    QV_CHECK(v && v->size() == 8, "u64 property");
    return base::load_le64(v->data());
  }
  uint8_t meta_u8(std::string_view name) const {
    auto v = meta_value(name);
    QV_CHECK(v && v->size() == 1, "u8 property");
    return (*v)[0];
  }
  // The data block handles: from "tli", through the partitions when there is an "index".
  std::vector<table::KeyedBlockHandle> data_handles() const {
    const auto compression = CompressionType(meta_u8(table::meta::kCompressionIndex));
    auto top = index_at(section("tli")->pos, compression);
    if (!section("index")) return top;
    std::vector<table::KeyedBlockHandle> out;
    for (const auto& p : top)
      for (auto& h : index_at(p.handle.offset.value, compression)) out.push_back(std::move(h));
    return out;
  }
  // Every entry of every data block, in file order.
  std::vector<InternalValue> entries() const {
    const auto compression = CompressionType(meta_u8(table::meta::kCompressionData));
    std::vector<InternalValue> out;
    for (const auto& h : data_handles()) {
      auto block = table::DataBlock::open(block_at(h.handle.offset.value, compression).first).value();
      auto it = block.iter();
      while (auto p = it.next()) out.push_back(it.materialize(*p));
    }
    return out;
  }
};

// One entry of a test stream.
inline InternalValue test_entry(std::string_view key, std::string_view value, uint64_t seqno,
                                ValueType type = ValueType::Value) {
  return InternalValue::from_components(base::as_bytes(key), base::as_bytes(value), seqno, type);
}

// `n` entries in table order: 16-byte keys "key0000000000000" upwards, `value_len`-byte
// values, one version each, seqnos n down to 1.
inline std::vector<InternalValue> sequential_entries(size_t n, size_t value_len = 100) {
  std::vector<InternalValue> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(test_entry(fmt::format("key{:013}", i), std::string(value_len, char('a' + i % 26)), n - i));
  return out;
}

inline TableFile read_table_file(base::fs::FileSystem& fs, const base::fs::Path& path) {
  TableFile t;
  t.bytes = base::fs::read_file(fs, path).value();
  t.sections = vxa::ArchiveReader::open(fs, path).value().entries;
  return t;
}

}  // namespace tavek::tree
