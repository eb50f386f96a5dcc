#include "base/coroutine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define BASE_COROUTINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BASE_COROUTINE_ASAN 1
#endif
#endif

#if defined(BASE_COROUTINE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace base {

namespace fc = boost::context::detail;

namespace {

// The address sanitizer keeps its own idea of the current stack: each switch is announced
// before it happens and confirmed after it. A null `save` announces that the stack being left
// is gone for good.
void start_switch(void** save, const void* bottom, size_t size) {
#if defined(BASE_COROUTINE_ASAN)
  __sanitizer_start_switch_fiber(save, bottom, size);
#endif
}

void finish_switch(void* save, const void** old_bottom, size_t* old_size) {
#if defined(BASE_COROUTINE_ASAN)
  __sanitizer_finish_switch_fiber(save, old_bottom, old_size);
#endif
}

}  // namespace

// The raw context switch: a context made on the stack runs nothing until the first jump into it,
// so every switch, the first included, goes through the announced ones below.
struct Coroutine::Impl {
  ~Impl() {
    if (!mapping) return;
#if defined(BASE_COROUTINE_ASAN)
    // Frames that never returned leave their red zones marked; the pages may be mapped again.
    __asan_unpoison_memory_region(mapping, mapping_size);
#endif
    munmap(mapping, mapping_size);
  }

  // Whole pages of stack with one inaccessible page below them.
  void map_stack(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t usable = (std::max(bytes, page) + page - 1) / page * page;
    const size_t total = usable + page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mapping = base;
    mapping_size = total;
    if (mprotect(base, page, PROT_NONE) != 0) throw std::bad_alloc();
    stack_bottom = static_cast<char*>(base) + page;
    stack_size = usable;
  }

  void* mapping = nullptr;
  size_t mapping_size = 0;
  const void* stack_bottom = nullptr;  // the usable stack: [bottom, bottom + size)
  size_t stack_size = 0;
  fc::fcontext_t callee = nullptr;  // where the body goes on, while it is suspended
  fc::fcontext_t caller = nullptr;  // where the resumer goes on, while the body runs
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
};

Coroutine::Coroutine(size_t stack_bytes, Body body) : body_(std::move(body)), impl_(std::make_unique<Impl>()) {
  impl_->map_stack(stack_bytes);
  impl_->callee = fc::make_fcontext(const_cast<char*>(static_cast<const char*>(impl_->stack_bottom)) + impl_->stack_size,
                                    impl_->stack_size, &Coroutine::entry);
}

Coroutine::~Coroutine() {
  if (!suspended()) return;  // never started, or ended: the stack holds nothing that lives
  cancelling_ = true;
  switch_in();
}

void Coroutine::entry(fc::transfer_t from) {
  auto* self = static_cast<Coroutine*>(from.data);
  Impl& impl = *self->impl_;
  impl.caller = from.fctx;
  finish_switch(nullptr, &impl.caller_bottom, &impl.caller_size);
  Suspender s(self);
  self->run_body(s);
  self->finished_ = true;
  start_switch(nullptr, impl.caller_bottom, impl.caller_size);
  fc::jump_fcontext(impl.caller, nullptr);  // never resumed
}

void Coroutine::run_body(Suspender& s) {
  try {
    Body body = std::move(body_);  // its captures end with the body, on this stack
    body(s);
  } catch (const Cancelled&) {
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void Coroutine::switch_in() {
  void* save = nullptr;
  start_switch(&save, impl_->stack_bottom, impl_->stack_size);
  fc::transfer_t back = fc::jump_fcontext(impl_->callee, this);
  finish_switch(save, nullptr, nullptr);
  impl_->callee = back.fctx;
}

bool Coroutine::resume() {
  started_ = true;
  switch_in();
  if (!finished_) return true;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return false;
}

void Coroutine::Suspender::suspend() {
  if (owner_->cancelling_) throw Cancelled{};
  Impl& impl = *owner_->impl_;
  void* save = nullptr;
  start_switch(&save, impl.caller_bottom, impl.caller_size);
  fc::transfer_t back = fc::jump_fcontext(impl.caller, nullptr);
  impl.caller = back.fctx;
  finish_switch(save, &impl.caller_bottom, &impl.caller_size);
  if (owner_->cancelling_) throw Cancelled{};
}

}  // namespace base
