// Test helper shared by the GoogleTest suites: what a callable's stop says.
#pragma once

#include <string>

#include "base/stop.h"

// The message of the stop `f` raises, or "<no stop>" when it returns normally.
template <typename F>
std::string stop_message(F&& f) {
  try {
    f();
  } catch (const base::Stop& s) {
    return s.message();
  }
  return "<no stop>";
}
