#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace platform::memory {

/// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
/// with huge pages, before they are first written. A large buffer filled
/// once then costs a few page faults instead of one per 4 KiB page, which
/// on a virtual machine can cost more than the writing itself. Advice only:
/// nothing happens for ranges below 4 MiB or where the system declines.
void adviseHugePages(void* data, size_t bytes);

/// Floats appended one run after another into pages of their own, mapped
/// from the system rather than the heap: the buffer grows without copying
/// what it holds, and each page goes back to the system as soon as it has
/// been handed on. For audio made piece by piece and returned whole, where
/// a growing vector would hold its old and its new storage at each
/// doubling, and freed heap pieces would stay resident.
class PageBackedFloats {
 public:
  PageBackedFloats() = default;
  ~PageBackedFloats();
  PageBackedFloats(const PageBackedFloats&) = delete;
  PageBackedFloats& operator=(const PageBackedFloats&) = delete;

  /// Throws `std::bad_alloc` when the system has no room for more.
  void append(std::span<const float> values);
  size_t size() const { return size_; }

  /// Everything appended, in one vector reserved at its final size; each
  /// page is released as it is copied, so the two together hold little
  /// more than the output. The buffer is empty afterwards.
  std::vector<float> take();

 private:
  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacityBytes_ = 0;
};

}  // namespace platform::memory
