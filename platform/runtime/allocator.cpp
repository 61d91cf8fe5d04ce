#include "platform/runtime/allocator.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorel::runtime {
namespace {

constexpr int kLargestHeapBlock = 32 * 1024 * 1024;    // glibc's own ceiling for the mmap threshold
constexpr int kKeptFreeBytes = 2 * kLargestHeapBlock;  // glibc keeps the trim threshold at twice it

bool user_tuned(const char* variable, const char* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

}  // namespace

void keep_freed_memory() {
#if defined(__GLIBC__)
  if (!user_tuned("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  }
  if (!user_tuned("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
    mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  }
#endif
}

}  // namespace vorel::runtime
