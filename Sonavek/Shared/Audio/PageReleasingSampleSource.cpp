#include "Sonavek/Shared/Audio/PageReleasingSampleSource.hpp"

#include "Platform/Core/MappedFile.hpp"

#include <algorithm>

namespace sonavek {

namespace {

// A fault on a file mapping also maps the pages around it that are in the
// page cache, in an aligned block of up to 64 KiB: a read maps pages before
// its start and after its end that no read of its own range would drop.
constexpr size_t kFaultAroundBytes = 64 * 1024;

}  // namespace

void PageReleasingSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
  source_->copySamples(destination, offset, count);
  if (!source_->mappedData || count <= 0) return;
  const int64_t from = std::max<int64_t>(offset, 0);
  const int64_t to = std::min(offset + count, source_->sampleCount());
  if (to <= from) return;
  // The samples are copied, so their pages, the partial ones at both ends
  // and the block around them included, may go: a later read of any of them
  // faults it back in with the same bytes.
  const size_t fromByte = static_cast<size_t>(from) * sizeof(float);
  const size_t toByte = static_cast<size_t>(to) * sizeof(float);
  const size_t releaseFrom = fromByte > kFaultAroundBytes ? fromByte - kFaultAroundBytes : 0;
  const size_t releaseTo = std::min(toByte + kFaultAroundBytes, source_->mappedData->size());
  source_->mappedData->releasePages(releaseFrom, releaseTo - releaseFrom);
}

}  // namespace sonavek
