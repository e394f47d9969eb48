#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <span>

namespace testaudio {

/// `count` zero samples that cost address space only: the pages are mapped
/// read-only and never written, so none of them is ever backed by memory.
/// Lets a test hand over more samples than any counter of 32 bits holds.
class ZeroSamples {
 public:
  explicit ZeroSamples(size_t count) : count_(count) {
    void* p = ::mmap(nullptr, bytes(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const float*>(p);
  }
  ~ZeroSamples() {
    if (data_) ::munmap(const_cast<float*>(data_), bytes());
  }
  ZeroSamples(const ZeroSamples&) = delete;
  ZeroSamples& operator=(const ZeroSamples&) = delete;

  /// False when the address space could not be had (the test then skips).
  bool mapped() const { return data_ != nullptr; }
  std::span<const float> span() const { return {data_, count_}; }

 private:
  size_t bytes() const { return count_ * sizeof(float); }
  size_t count_;
  const float* data_ = nullptr;
};

}  // namespace testaudio
