// The Python classes `Selector` and `Producer`: each carries one core query or update object
// under the display name its factory gave it. Only the module's functions create them, and they
// are bound to the creating thread.
//
// Running one (mem_get, mem_set, first_picked, Producer.produce) borrows it shared and leaves it
// usable; composing it into another selector or producer, or handing it to a selector iterator,
// takes its core object out (take_selector / take_producer, under an exclusive borrow) and
// leaves it consumed: from then on it serves only `repr`.
#pragma once

#include <memory>
#include <string>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/memory/producer.h"
#include "quorvane/memory/selector.h"

namespace quorvane_py::memory {

struct SelectorContent {
  std::string name;
  std::unique_ptr<quorvane::memory::Selector> inner;  // null once consumed
};

struct ProducerContent {
  std::string name;
  std::unique_ptr<quorvane::memory::Producer> inner;  // null once consumed
};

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
