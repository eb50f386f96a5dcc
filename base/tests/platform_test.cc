#include "base/platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace base::platform {
namespace platform_test {

// Exactly the given bytes reach file descriptor 2, a NUL byte and an empty text included.
TEST(Platform, WriteStderrWritesEveryByteToDescriptorTwo) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
  write_stderr("");
  write_stderr(std::string_view("WARNING: a\0b\n", 13));
  write_stderr("second line\n");
  ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
  close(saved);
  close(pipe_fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(pipe_fds[0]);
  EXPECT_EQ(got, std::string("WARNING: a\0b\nsecond line\n", 25));
}

// The count follows the affinity mask, not the machine: narrowed to one processor, it is 1.
TEST(Platform, AvailableProcessorsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  auto before = available_processors();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, unsigned(CPU_COUNT(&saved)));

  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &saved)) first = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(available_processors(), std::optional<unsigned>(1));
  EXPECT_EQ(processor_count(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(available_processors(), before);
}

// Blocks below and from 2 MiB (where the huge-page boundary applies outside sanitizer builds):
// zeroed, aligned, writable to their last byte, and given back.
TEST(Platform, LargeBlocksAreZeroedAlignedAndWritable) {
  for (size_t bytes : {size_t(0), size_t(1), size_t(4096), size_t(2) << 20, (size_t(2) << 20) + 1, size_t(5) << 20}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<uint8_t*>(allocate_large(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    size_t nonzero = 0;
    for (size_t i = 0; i < bytes; ++i) nonzero += block[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    if (bytes != 0) {
      std::memset(block, 0xAB, bytes);
      EXPECT_EQ(block[bytes - 1], 0xAB);
    }
    free_large(block, bytes);
  }
  free_large(nullptr, 1);  // nothing to give back
}

// A thread's stack range holds its frames: exactly the block it was given when it was given
// one, and on the main thread a range around the caller's frame.
TEST(Platform, TheStackRangeHoldsTheCallersFrames) {
  auto here = [] { return uintptr_t(__builtin_frame_address(0)); };
  std::optional<StackRange> main_range = current_thread_stack();
  ASSERT_TRUE(main_range.has_value());
  EXPECT_LT(main_range->low, here());
  EXPECT_GT(main_range->high, here());

  constexpr size_t kSize = size_t(1) << 20;
  void* block = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  struct Seen {
    std::optional<StackRange> range;
    uintptr_t frame = 0;
  } seen;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, block, kSize), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* s = static_cast<Seen*>(arg);
    s->range = current_thread_stack();
    s->frame = uintptr_t(__builtin_frame_address(0));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &seen), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  munmap(block, kSize);
  ASSERT_TRUE(seen.range.has_value());
  EXPECT_EQ(seen.range->low, uintptr_t(block));
  EXPECT_EQ(seen.range->high, uintptr_t(block) + kSize);
  EXPECT_GT(seen.frame, seen.range->low);
  EXPECT_LT(seen.frame, seen.range->high);
}

// A forked child sees the generation one higher, and its own child two higher; the parent's
// stays as it was. The child reports through its exit status.
TEST(Platform, ForkGenerationRisesInEachChild) {
  const uint64_t here = fork_generation();
  EXPECT_EQ(fork_generation(), here);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = fork_generation() == here + 1 ? 0 : 1;
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(fork_generation() == here + 2 ? 0 : 1);
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fork_generation(), here);
}

}  // namespace platform_test
}  // namespace base::platform
