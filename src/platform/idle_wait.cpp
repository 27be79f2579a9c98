// Sleeping with the unused part of the thread's stack handed back.
#include "platform/idle_wait.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace platform {

namespace {

// Left below the current frame for the sleep call itself.
constexpr std::uintptr_t kMargin = 512;

// No library call does this: the pages below the stack pointer hold nothing
// live (the ABI's red zone is 128 bytes), so they can be dropped and come
// back zero-filled if the stack grows again.
[[gnu::noinline]] void ReleaseStackBelowHere() {
  if (::gettid() == ::getpid()) return;  // the main thread's stack is sized differently
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t end = (here - kMargin) & ~(page - 1);
  if (here < low + kMargin || end <= low) return;
  ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

}  // namespace

void IdleWait(std::chrono::milliseconds pause) {
  ReleaseStackBelowHere();
  std::this_thread::sleep_for(pause);
}

}  // namespace platform
