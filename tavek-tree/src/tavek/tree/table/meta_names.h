// The names a table file is written and read by: its archive sections, in the order they
// stand in the file, and its META properties, in the order they stand in the META block
// (ascending bytes). Writer and reader share these; nothing else spells them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavek::tree::table {

// The table format version, in section "table_version" and property "table_version".
inline constexpr uint8_t kTableVersion = 3;
// The format generation text of property "crate_version".
inline constexpr std::string_view kCrateVersion = "3.1.9";

namespace section {
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kIndex = "index";  // partitions of a partitioned index
inline constexpr std::string_view kTopLevelIndex = "tli";
inline constexpr std::string_view kFilter = "filter";
inline constexpr std::string_view kFilterTopLevelIndex = "filter_tli";
inline constexpr std::string_view kLinkedBlobFiles = "linked_blob_files";
inline constexpr std::string_view kTableVersion = "table_version";
inline constexpr std::string_view kMeta = "meta";
}  // namespace section

namespace meta {
inline constexpr std::string_view kBlockCountData = "block_count#data";                  // u64
inline constexpr std::string_view kBlockCountFilter = "block_count#filter";              // u64
inline constexpr std::string_view kBlockCountIndex = "block_count#index";                // u64
inline constexpr std::string_view kChecksumType = "checksum_type";                       // u8 0
inline constexpr std::string_view kCompressionData = "compression#data";                 // u8
inline constexpr std::string_view kCompressionIndex = "compression#index";               // u8
inline constexpr std::string_view kCrateVersion = "crate_version";                       // text
inline constexpr std::string_view kCreatedAt = "created_at";                             // u128 ns
inline constexpr std::string_view kDataBlockHashRatio = "data_block_hash_ratio";         // f32
inline constexpr std::string_view kFileSize = "file_size";                               // u64
inline constexpr std::string_view kFilterHashType = "filter_hash_type";                  // u8 0
inline constexpr std::string_view kIndexKeysHaveSeqno = "index_keys_have_seqno";         // u8 1
inline constexpr std::string_view kInitialLevel = "initial_level";                       // u8
inline constexpr std::string_view kItemCount = "item_count";                             // u64
inline constexpr std::string_view kKeyMax = "key#max";                                   // bytes
inline constexpr std::string_view kKeyMin = "key#min";                                   // bytes
inline constexpr std::string_view kKeyCount = "key_count";                               // u64
inline constexpr std::string_view kPrefixTruncationData = "prefix_truncation#data";      // u8 1
inline constexpr std::string_view kPrefixTruncationIndex = "prefix_truncation#index";    // u8 1
inline constexpr std::string_view kRestartIntervalData = "restart_interval#data";        // u8
inline constexpr std::string_view kRestartIntervalIndex = "restart_interval#index";      // u8
inline constexpr std::string_view kSeqnoMax = "seqno#max";                               // u64
inline constexpr std::string_view kSeqnoMin = "seqno#min";                               // u64
inline constexpr std::string_view kTableId = "table_id";                                 // u64
inline constexpr std::string_view kTableVersion = "table_version";                       // u8 3
inline constexpr std::string_view kTombstoneCount = "tombstone_count";                   // u64
inline constexpr std::string_view kUserDataSize = "user_data_size";                      // u64
inline constexpr std::string_view kWeakTombstoneCount = "weak_tombstone_count";          // u64
inline constexpr std::string_view kWeakTombstoneReclaimable = "weak_tombstone_reclaimable";  // u64

// Every property, in the order of the META block.
inline constexpr std::array<std::string_view, 29> kAll = {
    kBlockCountData, kBlockCountFilter, kBlockCountIndex, kChecksumType, kCompressionData, kCompressionIndex,
    kCrateVersion, kCreatedAt, kDataBlockHashRatio, kFileSize, kFilterHashType, kIndexKeysHaveSeqno,
    kInitialLevel, kItemCount, kKeyMax, kKeyMin, kKeyCount, kPrefixTruncationData, kPrefixTruncationIndex,
    kRestartIntervalData, kRestartIntervalIndex, kSeqnoMax, kSeqnoMin, kTableId, kTableVersion, kTombstoneCount,
    kUserDataSize, kWeakTombstoneCount, kWeakTombstoneReclaimable,
};
}  // namespace meta

}  // namespace tavek::tree::table
