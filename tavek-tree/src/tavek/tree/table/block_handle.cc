/*
 * Renders block positions as text for logs and error messages, with each type nesting the debug
 * form of the one it holds; doubled braces print as single ones.
 */
#include "tavek/tree/table/block_handle.h"

#include <fmt/format.h>

namespace tavek::tree::table {

std::string BlockOffset::debug() const { return fmt::format("BlockOffset({})", value); }

std::string BlockHandle::debug() const {
  return fmt::format("BlockHandle {{ offset: {}, size: {} }}", offset.debug(), size);
}

std::string KeyedBlockHandle::debug() const {
  return fmt::format("KeyedBlockHandle {{ end_key: {}, handle: {}, seqno: {} }}", end_key.debug(), handle.debug(),
                     seqno);
}

}  // namespace tavek::tree::table
