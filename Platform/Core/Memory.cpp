/*
 * Holds two memory helpers: one that advises huge pages, and an append-only float buffer kept in
 * anonymous mapped pages. The buffer maps private pages on its first append and grows them with
 * mremap, which may move the mapping but keeps its contents. take copies everything into a vector
 * in 1 MiB blocks, releasing each full block once copied. It then unmaps and resets, so the object
 * can be filled again.
 */
#include "Platform/Core/Memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace platform::memory {

void adviseHugePages(void* data, size_t bytes) {
  constexpr uintptr_t hugePage = uintptr_t{2} << 20;
  // Any range of at least 4 MiB holds one whole aligned 2 MiB page.
  if (data == nullptr || bytes < 2 * hugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  // Start rounds up and end rounds down to 2 MiB. For start 1 MiB and bytes 5 MiB: first is 2 MiB
  // and last is 6 MiB, so 4 MiB is advised.
  const uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
  const uintptr_t last = (start + bytes) & ~(hugePage - 1);
#ifdef MADV_HUGEPAGE
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

PageBackedFloats::~PageBackedFloats() {
  if (data_ != nullptr) ::munmap(data_, capacityBytes_);
}

void PageBackedFloats::append(std::span<const float> values) {
  if (values.empty()) return;
  constexpr size_t maxFloats = SIZE_MAX / sizeof(float) / 2;
  // This keeps the final count under half of SIZE_MAX / sizeof(float), so the byte count below
  // cannot wrap; size_ never exceeds maxFloats, so the subtraction cannot wrap either.
  if (values.size() > maxFloats - size_) throw std::bad_alloc();
  const size_t needed = (size_ + values.size()) * sizeof(float);
  if (needed > capacityBytes_) {
    // Doubling the mapping keeps the number of moves logarithmic; pages
    // beyond what is written are never touched and cost nothing.
    constexpr size_t granule = size_t{1} << 20;
    // A first append of 1000 floats needs 4000 bytes and gets 1 MiB. Needing 1 MiB + 4 later gives
    // max(1 MiB + 4, 2 MiB, 1 MiB) = 2 MiB.
    size_t capacity = std::max({needed, 2 * capacityBytes_, granule});
    capacity = (capacity + granule - 1) / granule * granule;
    void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(data_, capacityBytes_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<float*>(grown);
    capacityBytes_ = capacity;
  }
  std::memcpy(data_ + size_, values.data(), values.size() * sizeof(float));
  size_ += values.size();
}

std::vector<float> PageBackedFloats::take() {
  std::vector<float> out;
  if (data_ == nullptr) return out;
  // This is reserved at the final size so that no insert reallocates.
  out.reserve(size_);
  // Blocks of whole pages: each goes back to the system once copied.
  constexpr size_t block = (size_t{1} << 20) / sizeof(float);
  for (size_t at = 0; at < size_; at += block) {
    const size_t n = std::min(block, size_ - at);
    out.insert(out.end(), data_ + at, data_ + at + n);
    // A full block starts a multiple of 1 MiB past the page-aligned mapping, so the advice covers
    // whole pages; the partial last block goes with the munmap.
    if (n == block) (void)::madvise(data_ + at, block * sizeof(float), MADV_DONTNEED);
  }
  ::munmap(data_, capacityBytes_);
  // The reset stops the destructor from unmapping again and lets a later append map afresh.
  data_ = nullptr;
  size_ = 0;
  capacityBytes_ = 0;
  return out;
}

}  // namespace platform::memory
