/*
 * Gives each keyspace its name as a string literal.
 */
#include "quorvane/memory/tavek/routing.h"

namespace quorvane::memory::tavek {

const char* keyspace_name(KeyspaceKind kind) { return kind == KeyspaceKind::Index ? "index" : "items"; }

}  // namespace quorvane::memory::tavek
