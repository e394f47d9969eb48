#pragma once

// Keeps a process alive when a mapped weight file is cut short under it.
// Internal to the runtime.
//
// A read of a file mapping past the file's current end (the file was
// truncated, or its storage went away) raises SIGBUS, which ends the
// process. While a range is registered here, a SIGBUS whose address lies in
// it is caught instead: the faulting page and the rest of the range (past
// the file's end as well) are replaced by zeros, the read goes on, and the
// range is marked as faulted. The caller checks
// `faulted()` when its reads are done and fails with a clear error; the
// zeros it read are never used as an answer. A SIGBUS at any other address
// ends the process as before (or reaches the handler installed before).

#include <cstddef>

namespace platform::ml::detail {

class MappedRangeGuard {
 public:
  /// Registers [begin, begin + size). Without a free registration (more
  /// than a thousand ranges at once) the range is simply not guarded.
  MappedRangeGuard(const void* begin, size_t size);
  ~MappedRangeGuard();
  MappedRangeGuard(const MappedRangeGuard&) = delete;
  MappedRangeGuard& operator=(const MappedRangeGuard&) = delete;

  /// Whether a read of the range found a page beyond the file's end. Stays
  /// true: the range holds zeros there from then on.
  bool faulted() const;
  /// Whether the range is registered (a free registration was found).
  bool guarding() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace platform::ml::detail
