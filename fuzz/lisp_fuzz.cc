// libFuzzer target for the Lisp reader and printer.
//
// The input is text for a fresh in-process environment. Reading it either fails with one of the
// reader's error records or gives a value; the printed form of that value must read again, to a
// value that prints the same text, unless the input made a symbol named "." (a lone "." read
// where an expression begins): the printer writes names as they are, so a list holding that
// symbol prints as a dotted form that reads otherwise. Inputs nest lists up to the reader's limit and beyond it, and
// mix white space and dots; like all text from Python they are well-formed UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "quorvane/lisp/env.h"
#include "quorvane/lisp/printer.h"
#include "quorvane/lisp/reader.h"

namespace {

using namespace quorvane::lisp;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_reader_error(const HvError& e) {
  using quorvane::hv::StatusCode;
  if (e.code == StatusCode::ResourceExhausted) return e.message == "recursion depth exceeded";
  if (e.code != StatusCode::InvalidArgument) return false;
  for (std::string_view m : {"empty input", "unexpected EOF", "unexpected )", "missing )", "missing ) after dotted pair"})
    if (e.message == m) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(text)) return 0;
  LispEnv env = LispEnv::in_memory(Model::MODEL_64K_8BIT).value();
  Result<Value> value = parse(env, text);
  if (!value.ok()) {
    require(is_reader_error(value.error()));
    return 0;
  }
  std::string printed = print_value(env, *value);
  if (env.symbol(".") != nullptr) return 0;
  Result<Value> again = parse(env, printed);
  require(again.ok());
  require(print_value(env, *again) == printed);
  return 0;
}
