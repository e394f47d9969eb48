#include "Platform/Core/Memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace platform::memory {

void adviseHugePages(void* data, size_t bytes) {
  constexpr uintptr_t hugePage = uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * hugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
  const uintptr_t last = (start + bytes) & ~(hugePage - 1);
#ifdef MADV_HUGEPAGE
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace platform::memory
