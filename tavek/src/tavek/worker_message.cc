/*
 * Turns a worker message into the text that worker_tick traces. The visitor has one lambda per
 * alternative, so an alternative added without one fails to compile; Compact and Rotate read the
 * keyspace's name through a handle that must not be null.
 */
#include "tavek/worker_message.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavek {

std::string WorkerMessage::to_string() const {
  return std::visit(base::Overloaded{
                        [](const Flush&) { return std::string("WorkerMessage:Flush"); },
                        [](const Compact& m) { return fmt::format("WorkerMessage:Compact({})", m.keyspace->name()); },
                        [](const Close&) { return std::string("WorkerMessage:Close"); },
                        [](const Rotate& m) {
                          return fmt::format("WorkerMessage:Rotate({}, {})", m.keyspace->name(), m.memtable_id);
                        },
                    },
                    v_);
}

}  // namespace tavek
