#include "base/coroutine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include <boost/context/fiber.hpp>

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

namespace ctx = boost::context;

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

struct Coroutine::Impl {
  ctx::fiber callee;  // the body's continuation, held by the resumer
  ctx::fiber caller;  // the resumer's continuation, held by the body while it runs
  // The body's usable stack, and the resumer's as last seen from the body.
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
};

namespace {

// Whole pages of stack with one inaccessible page below them.
class GuardedStack {
 public:
  GuardedStack(size_t bytes, const void** bottom, size_t* usable) : bytes_(bytes), bottom_(bottom), usable_(usable) {}

  ctx::stack_context allocate() {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t usable = (std::max(bytes_, page) + page - 1) / page * page;
    const size_t total = usable + page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(base, page, PROT_NONE) != 0) {
      munmap(base, total);
      throw std::bad_alloc();
    }
    *bottom_ = static_cast<char*>(base) + page;
    *usable_ = usable;
    ctx::stack_context sc;
    sc.size = total;
    sc.sp = static_cast<char*>(base) + total;
    return sc;
  }

  void deallocate(ctx::stack_context& sc) noexcept {
    void* base = static_cast<char*>(sc.sp) - sc.size;
#if defined(BASE_COROUTINE_ASAN)
    // Frames that never returned leave their red zones marked; the pages may be mapped again.
    __asan_unpoison_memory_region(base, sc.size);
#endif
    munmap(base, sc.size);
  }

 private:
  size_t bytes_;
  const void** bottom_;
  size_t* usable_;
};

}  // namespace

Coroutine::Coroutine(size_t stack_bytes, Body body) : body_(std::move(body)), impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->callee = ctx::fiber(std::allocator_arg, GuardedStack(stack_bytes, &impl->stack_bottom, &impl->stack_size),
                            [this, impl](ctx::fiber&& from) {
                              impl->caller = std::move(from);
                              finish_switch(nullptr, &impl->caller_bottom, &impl->caller_size);
                              if (!cancelling_) {
                                Suspender s(this);
                                run_body(s);
                              }
                              finished_ = true;
                              start_switch(nullptr, impl->caller_bottom, impl->caller_size);
                              return std::move(impl->caller);
                            });
}

Coroutine::~Coroutine() {
  if (finished_ || !impl_->callee) return;
  // Started or not, the fiber is parked inside its entry; running it to its end is the one way
  // out that every stack switch announces.
  cancelling_ = true;
  void* save = nullptr;
  start_switch(&save, impl_->stack_bottom, impl_->stack_size);
  impl_->callee = std::move(impl_->callee).resume();
  finish_switch(save, nullptr, nullptr);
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

bool Coroutine::resume() {
  started_ = true;
  void* save = nullptr;
  start_switch(&save, impl_->stack_bottom, impl_->stack_size);
  impl_->callee = std::move(impl_->callee).resume();
  finish_switch(save, nullptr, nullptr);
  if (!finished_) return true;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return false;
}

void Coroutine::Suspender::suspend() {
  if (owner_->cancelling_) throw Cancelled{};
  Impl& impl = *owner_->impl_;
  void* save = nullptr;
  start_switch(&save, impl.caller_bottom, impl.caller_size);
  impl.caller = std::move(impl.caller).resume();
  finish_switch(save, &impl.caller_bottom, &impl.caller_size);
  if (owner_->cancelling_) throw Cancelled{};
}

}  // namespace base
