#pragma once

#include "Sonavek/Shared/Audio/DiskBackedAudioSampleSource.hpp"

#include <memory>

namespace sonavek {

/// Reads a memory-mapped recording and drops each read range's pages (and
/// those the kernel mapped around them) from the process again, so the
/// resident memory of a long file stays that of the reads in flight rather
/// than growing with the file. The pages stay in the
/// page cache: a range read twice (the overlap of two windows, or a second
/// reader) faults back in cheaply, with the same bytes. Safe to read from
/// several threads, as the source it wraps.
class PageReleasingSampleSource final : public AudioSampleSource {
 public:
  explicit PageReleasingSampleSource(std::shared_ptr<const DiskBackedAudioSampleSource> source)
      : source_(std::move(source)) {}

  int64_t sampleCount() const override { return source_->sampleCount(); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override;

 private:
  std::shared_ptr<const DiskBackedAudioSampleSource> source_;
};

}  // namespace sonavek
