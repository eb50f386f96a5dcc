#include "quorvane/lisp/persistent_store.h"

namespace quorvane::lisp {

hv::Result<std::unique_ptr<memory::Substrate>> open_persistent_store(std::string_view, hv::Model) {
  return hv::HvError::unimplemented("persistent environments are not available yet");
}

}  // namespace quorvane::lisp
