// The Python classes `Selector` and `Producer`: each carries one core query or update object
// under the display name its factory gave it. Only the module's functions create them, and they
// are bound to the creating thread.
//
// Running one (mem_get, mem_set, first_picked, Producer.produce) borrows it shared and leaves it
// usable; composing it into another selector or producer, or handing it to a selector iterator,
// takes its core object out (take_selector / take_producer, under an exclusive borrow) and
// leaves it consumed: from then on it serves only `repr`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/memory/producer.h"
#include "quorvane/memory/selector.h"

namespace quorvane_py::memory {

struct SelectorContent {
  std::string name;
  std::unique_ptr<quorvane::memory::Selector> inner;  // null once consumed
  uint32_t nesting = 1;                               // see kMaxQueryNesting
};

struct ProducerContent {
  std::string name;
  std::unique_ptr<quorvane::memory::Producer> inner;  // null once consumed
  uint32_t nesting = 1;
};

// Selectors and producers nest: what a factory builds sits one level above the deepest selector
// or producer it takes, and one that takes none is at level 1. Running one runs every level on
// one stack, the 512 KiB coroutine stack of a lazy iteration among them (a level takes up to a
// few KiB of it), and releasing, displaying or writing one walks its levels the same way; so
// factories build at most this many levels.
inline constexpr uint32_t kMaxQueryNesting = 32;

// Refuses, before anything is taken, a selector or producer argument that the factory's result
// would nest beyond kMaxQueryNesting: ValueError "<kind> would nest <n> levels deep; at most 32
// levels are allowed". A consumed one passes (taking it reports that).
void check_nestable(const SelectorContent& s, const char* kind);
void check_nestable(const ProducerContent& p, const char* kind);
// The level of a result built around the given arguments (read before they are taken).
uint32_t level_above(std::initializer_list<const SelectorContent*> selectors,
                     std::initializer_list<const ProducerContent*> producers = {});

struct SelectorSpec : ClassDefaults {
  using Value = SelectorContent;
  static constexpr const char* kName = "Selector";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::PySelector";
  static ClassItems items();
};

struct ProducerSpec : ClassDefaults {
  using Value = ProducerContent;
  static constexpr const char* kName = "Producer";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::PyProducer";
  static ClassItems items();
};

using PySelector = PyClass<SelectorSpec>;
using PyProducer = PyClass<ProducerSpec>;

// The texts of a consumed selector or producer: from the operations that only run it, and from
// those that take it.
inline constexpr const char* kSelectorConsumed = "Selector already consumed";
inline constexpr const char* kSelectorTaken = "Selector already consumed (passed to nns or similar)";
inline constexpr const char* kProducerConsumed = "Producer already consumed";

// The core selector to run; ValueError `consumed_text` when it was taken.
const quorvane::memory::Selector& running_selector(const SelectorContent& s, const char* consumed_text = kSelectorConsumed);
const quorvane::memory::Producer& running_producer(const ProducerContent& p, const char* consumed_text = kProducerConsumed);

// Moves the core object out, leaving the Python object consumed; ValueError `consumed_text`
// when it was taken already.
std::unique_ptr<quorvane::memory::Selector> take_selector(SelectorContent& s, const char* consumed_text = kSelectorTaken);
std::unique_ptr<quorvane::memory::Producer> take_producer(ProducerContent& p, const char* consumed_text = kProducerConsumed);

}  // namespace quorvane_py::memory
